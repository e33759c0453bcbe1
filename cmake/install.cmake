# The installed package "Rotordrift": a user's project says find_package(Rotordrift REQUIRED) and
# links Rotordrift::runtime, which brings the runtime's three tasks, the block library, the block
# services, the call library and the kernel stand-in. Headers go under include/rotordrift and are
# reached as in this tree ("runtime/model_table.h"); none of them names a model.
set(ROTORDRIFT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Rotordrift)
set(ROTORDRIFT_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/rotordrift)
set(ROTORDRIFT_OBJECT_DIR ${CMAKE_INSTALL_LIBDIR}/rotordrift)

# Everything a model program needs, in the order a static link wants it: the block services read
# the runtime's model time, so the runtime's core follows them.
add_library(rotordrift_runtime INTERFACE)
target_link_libraries(rotordrift_runtime INTERFACE
    rtmain zuka_blocks zuka_math_blocks zuka_block_services rtmain_core zuka zuka_net_client
    zuka_kernel m)
set_target_properties(rotordrift_runtime PROPERTIES EXPORT_NAME runtime)
# A sanitizer build's libraries need the sanitizer runtimes wherever they are linked.
if(ZUKA_SANITIZE OR ZUKA_FUZZ)
    target_link_options(rotordrift_runtime INTERFACE -fsanitize=address,undefined)
endif()
if(ZUKA_TSAN)
    target_link_options(rotordrift_runtime INTERFACE -fsanitize=thread)
endif()

set(ROTORDRIFT_LIBRARIES zuka_names zuka_net_client zuka_kernel zuka rtmain_core rtmain zuka_blocks
    zuka_math_blocks zuka_block_services)
set_target_properties(zuka_names PROPERTIES EXPORT_NAME names)
set_target_properties(zuka_kernel PROPERTIES EXPORT_NAME kernel)
set_target_properties(zuka_net_client PROPERTIES EXPORT_NAME net_client)
set_target_properties(zuka PROPERTIES EXPORT_NAME calls)
set_target_properties(rtmain_core PROPERTIES EXPORT_NAME runtime_core)
set_target_properties(rtmain PROPERTIES EXPORT_NAME runtime_tasks)
set_target_properties(zuka_blocks PROPERTIES EXPORT_NAME device_blocks)
set_target_properties(zuka_math_blocks PROPERTIES EXPORT_NAME math_blocks)
set_target_properties(zuka_block_services PROPERTIES EXPORT_NAME block_services)

install(TARGETS ${ROTORDRIFT_LIBRARIES} rotordrift_runtime
    EXPORT RotordriftTargets
    ARCHIVE DESTINATION ${ROTORDRIFT_OBJECT_DIR}
    INCLUDES DESTINATION ${ROTORDRIFT_INCLUDE_DIR})
install(EXPORT RotordriftTargets NAMESPACE Rotordrift:: DESTINATION ${ROTORDRIFT_CMAKE_DIR})

# The headers a model and its block functions include, and a host program that speaks the host
# protocol.
foreach(header
        runtime/model_table.h runtime/rtmain.h runtime/rt_main.h runtime/host_protocol.h
        model/block.h blocks/devices.h blocks/math/math_blocks.h zuka/zuka.h zuka/gate.h)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${ROTORDRIFT_INCLUDE_DIR}/${dir})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/runtime/version.h
    DESTINATION ${ROTORDRIFT_INCLUDE_DIR}/runtime)

# The tools, and the two model programs of this tree.
foreach(program zuka_tool rtmon rotor_drift bypassdriver)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# The delivered block-function sets, as the relocatable objects they are.
install(FILES ${ROTOR_DRIFTC_OBJECT} ${BYPASSDRIVERC_OBJECT} DESTINATION ${ROTORDRIFT_OBJECT_DIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RotordriftConfig.cmake.in
    ${PROJECT_BINARY_DIR}/RotordriftConfig.cmake
    INSTALL_DESTINATION ${ROTORDRIFT_CMAKE_DIR}
    PATH_VARS ROTORDRIFT_OBJECT_DIR CMAKE_INSTALL_BINDIR)
# One major version shares the block record, the model table and the host protocol.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RotordriftConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RotordriftConfig.cmake
    ${PROJECT_BINARY_DIR}/RotordriftConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/RotordriftModel.cmake DESTINATION ${ROTORDRIFT_CMAKE_DIR})
# The model generator, which rotordrift_add_model runs.
install(PROGRAMS ${ZUKA_DIALOSGEN} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The model template a user copies to start a model program of their own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/template/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/rotordrift/template)
