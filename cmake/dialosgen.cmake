# The model generator, dialosgen, runs on the build machine while the tree builds, so it is built
# on its own for the build machine (a 32-bit tree still runs a generator of the machine's width)
# before any model that needs it.
include(ExternalProject)
set(ZUKA_DIALOSGEN ${PROJECT_BINARY_DIR}/dialosgen/dialosgen)
ExternalProject_Add(dialosgen_host
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/generator
    BINARY_DIR ${PROJECT_BINARY_DIR}/dialosgen
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${ZUKA_DIALOSGEN})

# zuka_generate_model(NAME DESCRIPTION OUTDIR SOURCES_VAR): the code of the model NAME, written
# from DESCRIPTION into OUTDIR at build time; SOURCES_VAR gets its files.
function(zuka_generate_model name description outdir sources_var)
    set(files ${outdir}/${name}.h ${outdir}/${name}_data.cpp ${outdir}/${name}_sched.cpp
        ${outdir}/${name}_devices.cpp ${outdir}/${name}_table.cpp)
    add_custom_command(OUTPUT ${files}
        COMMAND ${ZUKA_DIALOSGEN} ${description} ${outdir}
        DEPENDS ${description} ${ZUKA_DIALOSGEN} dialosgen_host
        COMMENT "Generating the model ${name} from ${description}"
        VERBATIM)
    set(${sources_var} ${files} PARENT_SCOPE)
endfunction()
