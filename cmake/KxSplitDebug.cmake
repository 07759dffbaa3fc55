# Run by `cmake --install` (see KxInstall.cmake): the debug information of a
# built binary taken out into a file of its own, which a debugger finds beside
# the stripped binary through its debug link.

# The debug information of BUILT, in DEBUG_FILE.
function(kx_keep_debug objcopy built debug_file)
  get_filename_component(folder ${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${objcopy} --only-keep-debug ${built} ${debug_file}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot take the debug information out of ${built}")
  endif()
endfunction()

# INSTALLED stripped of its debug information and of the symbols it does not
# need (STRIP: --strip-all or --strip-unneeded), with a link to DEBUG_FILE.
function(kx_strip objcopy installed strip debug_file)
  execute_process(COMMAND ${objcopy} ${strip} --add-gnu-debuglink=${debug_file} ${installed}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${installed}")
  endif()
endfunction()
