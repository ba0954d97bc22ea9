# Every Windows program is a 32-bit console program for subsystem 5.0
# (Windows 2000), allows ASLR (with a relocation table, so that it can really
# move) and NX, carries a manifest that asks for no elevation and no UI
# access, and needs nothing beyond the system DLLs and msvcrt.

set(asinvoker_rc ${CMAKE_CURRENT_LIST_DIR}/../windows/asinvoker.rc)
set(version_rc_in ${CMAKE_CURRENT_LIST_DIR}/../windows/version.rc.in)

enable_language(RC)

# configure_program(target [description]): with a description, the program
# also carries a version resource that names it and the project's version.
function(configure_program target)
  target_sources(${target} PRIVATE ${asinvoker_rc})
  if(ARGC GREATER 1)
    set(program ${target})
    set(description "${ARGV1}")
    configure_file(${version_rc_in} ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  endif()
  if(MSVC)
    # Same properties through MSVC's own options; its linker accepts 5.01 as
    # the lowest x86 subsystem version. The manifest comes from the .rc file.
    set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreaded)
    target_link_options(${target} PRIVATE
      /SUBSYSTEM:CONSOLE,5.01 /DYNAMICBASE /NXCOMPAT /FIXED:NO /MANIFEST:NO)
  else()
    # -D__USE_MINGW_ANSI_STDIO=0: use msvcrt's own printf family rather than
    # the MinGW formatter that libstdc++'s headers would otherwise link in.
    target_compile_definitions(${target} PRIVATE __USE_MINGW_ANSI_STDIO=0)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
    target_link_options(${target} PRIVATE
      -static-libgcc -static-libstdc++ -s
      -Wl,--no-insert-timestamp
      -Wl,--subsystem,console:5.0
      -Wl,--dynamicbase -Wl,--nxcompat)
  endif()
endfunction()
