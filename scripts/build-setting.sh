# Sourced by the scripts that need a setting of a build they configured, such as the relay
# endpoints a stand-in must listen on: build_setting <build folder> <cache variable>.
build_setting() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
