# Linux programs are hardened the way the Windows ones are: position
# independent (ASLR), full RELRO with immediate binding, no executable stack,
# the stack protector and fortified C library calls.
# A MinSizeRel build is for size as far as the compiler goes (-Oz over the
# build type's -Os), and every build calls the libraries through the GOT,
# which immediate binding fills at start-up anyway: a PLT would only add a
# stub for each function called.

# configure_program(target [description]); the description is for the
# Windows version resource.
function(configure_program target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:MinSizeRel>:-Oz> -fno-plt -fstack-protector-strong -fno-exceptions -fno-rtti -Wall -Wextra)
  target_link_options(${target} PRIVATE
    -pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()
