# The layers of the program, from the ground up, and the folders each may use. A folder's library
# links exactly these, and scripts check every include line against the same table, so an
# include against the direction of the layers fails the build.
#
#   cli -> update -> source, zip, config -> core, platform
#
# platform holds every system call; core holds the run types every layer shares. The front end
# also sees the layers whose outcomes it words (their enums of faults), nothing else of them.
set(KIV_LAYERS core platform config source zip update cli)
set(KIV_LAYER_USES_core "")
set(KIV_LAYER_USES_platform core)
set(KIV_LAYER_USES_config core platform)
set(KIV_LAYER_USES_source core platform)
set(KIV_LAYER_USES_zip core platform)
set(KIV_LAYER_USES_update core platform config source zip)
set(KIV_LAYER_USES_cli core platform config source zip update)

# System headers that only the platform layer may include.
set(KIV_PLATFORM_ONLY_HEADERS "sys/.*" "fcntl\\.h" "unistd\\.h" "dirent\\.h" "signal\\.h"
    "linux/.*" "termios\\.h" "poll\\.h" "pwd\\.h" "grp\\.h" "windows\\.h" "winternl\\.h"
    "aclapi\\.h" "sddl\\.h" "io\\.h")
