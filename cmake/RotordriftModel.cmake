# rotordrift_add_model(TARGET DESCRIPTION [HOST_TASK NAME] [SCOPE_PREFIX PREFIX] [SOURCES ...])
#
# A model program from a model description: dialosgen writes the model's code at build time and
# the program links the installed runtime. Without SOURCES the program gets a main of its own
# that takes the host interface task name HOST_TASK and the scope mailbox prefix SCOPE_PREFIX
# (by default made from the target's name, so that it runs beside rotor_drift); SOURCES may bring
# a main of the user's instead, and block functions of the model's own set.
function(rotordrift_add_model target description)
    cmake_parse_arguments(M "" "HOST_TASK;SCOPE_PREFIX" "SOURCES" ${ARGN})
    get_filename_component(description ${description} ABSOLUTE)
    if(NOT EXISTS ${description})
        message(FATAL_ERROR "rotordrift_add_model: no description ${description}")
    endif()
    # Checked now, so a broken description stops the configuration with its own message; the
    # model's name names the generated files.
    # The generator's message goes to the terminal as it wrote it (CMake would rewrap it).
    execute_process(COMMAND ${Rotordrift_DIALOSGEN} --check ${description}
        RESULT_VARIABLE status OUTPUT_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "rotordrift_add_model: ${description} does not check (above)")
    endif()
    string(REGEX MATCH ": model ([A-Za-z0-9_]+)," _ "${out}")
    set(name ${CMAKE_MATCH_1})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description})

    set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_model)
    set(files ${outdir}/${name}.h ${outdir}/${name}_data.cpp ${outdir}/${name}_sched.cpp
        ${outdir}/${name}_devices.cpp ${outdir}/${name}_table.cpp)
    add_custom_command(OUTPUT ${files}
        COMMAND ${Rotordrift_DIALOSGEN} ${description} ${outdir}
        DEPENDS ${description} ${Rotordrift_DIALOSGEN}
        COMMENT "Generating the model ${name} from ${description}"
        VERBATIM)
    # The generated code reaches the event work area and the work slots through the double
    # storage.
    set_source_files_properties(${outdir}/${name}_data.cpp ${outdir}/${name}_sched.cpp
        PROPERTIES COMPILE_OPTIONS -fno-strict-aliasing)

    set(sources ${M_SOURCES})
    if(NOT sources)
        string(TOUPPER "${target}" upper)
        string(REGEX REPLACE "[^A-Z0-9]" "" upper "${upper}")
        if(NOT M_HOST_TASK)
            string(SUBSTRING "${upper}" 0 4 stem)
            set(M_HOST_TASK "${stem}IF")
        endif()
        if(NOT M_SCOPE_PREFIX)
            string(SUBSTRING "${upper}" 0 3 stem)
            set(M_SCOPE_PREFIX "${stem}S")
        endif()
        set(main ${outdir}/${target}_main.cpp)
        file(CONFIGURE OUTPUT ${main} @ONLY CONTENT [=[
// @target@: the real-time program of the model @name@, made by rotordrift_add_model. The runtime
// reads the command line and drives the model through its table.
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

int main(int argc, char** argv) {
    // Names of its own, so that it runs beside other model programs; -n and -i choose others.
    HostInterfaceTaskName = "@M_HOST_TASK@";
    TargetMbxID = "@M_SCOPE_PREFIX@";
    int priority = 0;
    int status = rt_parse_options(argc, argv, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
]=])
        set(sources ${main})
    endif()
    add_executable(${target} ${files} ${sources})
    target_include_directories(${target} PRIVATE ${outdir})
    target_link_libraries(${target} PRIVATE Rotordrift::runtime)
endfunction()
