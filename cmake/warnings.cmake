# Warnings for our own targets only; third-party sources get their own flags.
function(tarnwell_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
