# The headers CMake makes for hostkernel's code, in DIR: version.h, the project's version
# (--version, the uname service's release), and installed_paths.h, where make install puts
# the shell image and the demo root (the help, the man page).
function(hostkernel_generated_headers dir version image root)
  file(CONFIGURE OUTPUT ${dir}/version.h CONTENT [[
// Made by CMake: the project's version.
#pragma once
#define HOSTKERNEL_VERSION "@version@"
]] @ONLY)
  file(CONFIGURE OUTPUT ${dir}/installed_paths.h CONTENT [[
// Made by CMake: where make install puts the shell image and the demo root.
#pragma once
#define HOSTKERNEL_INSTALLED_IMAGE "@image@"
#define HOSTKERNEL_INSTALLED_ROOT "@root@"
]] @ONLY)
endfunction()
