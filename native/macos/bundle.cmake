# The macOS bundle's Info.plist, written from the application's version and
# identifier. Used by native/CMakeLists.txt on a Mac, and on its own by the compile
# check (scripts/check-macos-backend.sh):
#
#   cmake -DZELVORA_VERSION=1.0.9-rc.1 -DZELVORA_IDENTIFIER=<id> -DOUT=<file> -P bundle.cmake
#
# CFBundleShortVersionString is the version as released ("1.0.9-rc.1"): the About
# panel and Finder show it, and the release script signs for it. CFBundleVersion is
# read by the system as numbers only (one to three, separated by dots), so it is
# the version's MAJOR.MINOR.PATCH: a pre-release and its release share it.

set(_zelvora_bundle_dir "${CMAKE_CURRENT_LIST_DIR}")

# MAJOR.MINOR.PATCH of a semantic version, for CFBundleVersion.
function(zelvora_bundle_version version out_var)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)([-+].*)?$")
    message(FATAL_ERROR "\"${version}\" is not a semantic version (for example 1.0.9)")
  endif()
  set(${out_var} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}" PARENT_SCOPE)
endfunction()

function(zelvora_info_plist out version identifier)
  zelvora_bundle_version("${version}" ZELVORA_BUNDLE_VERSION)
  set(ZELVORA_PRODUCT_NAME "Zelvora")
  set(ZELVORA_VERSION "${version}")
  set(ZELVORA_IDENTIFIER "${identifier}")
  configure_file("${_zelvora_bundle_dir}/Info.plist.in" "${out}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT ZELVORA_VERSION OR NOT ZELVORA_IDENTIFIER OR NOT OUT)
    message(FATAL_ERROR "usage: cmake -DZELVORA_VERSION=<v> -DZELVORA_IDENTIFIER=<id> -DOUT=<file> -P bundle.cmake")
  endif()
  zelvora_info_plist("${OUT}" "${ZELVORA_VERSION}" "${ZELVORA_IDENTIFIER}")
endif()
