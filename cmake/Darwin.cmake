# The application bundle as a Mac needs it: universal programs, the bundle's
# Info.plist, the daemon's launchd property list where SMAppService looks for
# it, the prebuilt tunnel program, and code signatures.
#
# Layout of ${QUILLMERE_BUNDLE} (set by the top level):
#   Contents/Info.plist
#   Contents/MacOS/helper, Contents/MacOS/register
#   Contents/Library/LaunchDaemons/com.quillmere.daemon.plist
#   Contents/Resources/helper/bin/wireguard-go
#
# Signing goes from the inside out. The tunnel program lies under
# Contents/Resources, where Apple advises against separately signed code
# (resources are sealed as data by the bundle's signature); its path is fixed
# by the helper, so it is signed on its own, before the bundle is sealed, and
# the seal then records that signed file. See docs/macos.md.

set(QUILLMERE_CODESIGN_IDENTITY "" CACHE STRING
    "Code-signing identity (name or SHA-1 of a Developer ID Application certificate); empty signs ad hoc")
set(QUILLMERE_TUNNEL_PROGRAM "" CACHE FILEPATH
    "Prebuilt universal wireguard-go to place in the bundle and sign")
set(QUILLMERE_BUNDLE_IDENTIFIER "com.quillmere.app" CACHE STRING
    "CFBundleIdentifier; the daemon's list names it in AssociatedBundleIdentifiers")
set(QUILLMERE_BUNDLE_EXECUTABLE "register" CACHE STRING
    "CFBundleExecutable: the client application's program in the product; the register tool in this build")
set(QUILLMERE_BUNDLE_VERSION "1.0" CACHE STRING "CFBundleShortVersionString and CFBundleVersion")
option(QUILLMERE_UNIVERSAL "Build the helper and the register tool for arm64 and x86_64" ON)

set(QUILLMERE_LAUNCH_DAEMON_PLIST "${PROJECT_SOURCE_DIR}/register/fixtures/com.quillmere.daemon.plist")
set(QUILLMERE_CODESIGN /usr/bin/codesign)

# Both slices of every listed program and of the project's libraries it
# links, directly or not. Only the shipped programs: the tests link
# GoogleTest, which Homebrew installs for one architecture.
function(quillmere_universal)
  if(NOT QUILLMERE_UNIVERSAL)
    return()
  endif()
  set(targets "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue target)
    if(NOT TARGET "${target}" OR target IN_LIST targets)
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    list(APPEND targets ${target})
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries)
      list(APPEND queue ${libraries})
    endif()
  endwhile()
  set_target_properties(${targets} PROPERTIES OSX_ARCHITECTURES "arm64;x86_64")
endfunction()

# The codesign options for one program: the team's identity with the hardened
# runtime and a secure timestamp, as notarization requires; else ad hoc,
# which has no timestamp.
function(_quillmere_codesign_arguments out)
  if(QUILLMERE_CODESIGN_IDENTITY STREQUAL "")
    set(${out} --force --sign - --options runtime --timestamp=none PARENT_SCOPE)
  else()
    set(${out} --force --sign "${QUILLMERE_CODESIGN_IDENTITY}" --options runtime --timestamp
        PARENT_SCOPE)
  endif()
endfunction()

# Signs a built program in place, after every link of `target`, under the
# reverse-DNS identifier given after IDENTIFIER (codesign would otherwise
# take the bare file name). Called in the folder that makes the target, as
# CMake requires of build events.
function(quillmere_darwin_sign target)
  cmake_parse_arguments(PARSE_ARGV 1 sign "" "IDENTIFIER" "")
  _quillmere_codesign_arguments(arguments)
  if(sign_IDENTIFIER)
    list(APPEND arguments --identifier "${sign_IDENTIFIER}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${QUILLMERE_CODESIGN}" ${arguments} "$<TARGET_FILE:${target}>"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()

# Configure fails unless the identity's certificate belongs to the
# deployment's team: the helper accepts only a tunnel program whose leaf
# certificate names that team as its organisational unit.
function(quillmere_check_identity_team)
  if(QUILLMERE_CODESIGN_IDENTITY STREQUAL "")
    return()
  endif()
  execute_process(COMMAND /usr/bin/security find-identity -v -p codesigning
                  OUTPUT_VARIABLE identities RESULT_VARIABLE result)
  # Lines: '  1) <SHA-1> "Developer ID Application: Name (TEAMID)"'
  string(REGEX MATCHALL "[0-9]+\\) [0-9A-F]+ \"[^\"]*\"" lines "${identities}")
  set(name "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9]+\\) ([0-9A-F]+) \"([^\"]*)\"$" "\\1;\\2" fields "${line}")
    list(GET fields 0 hash)
    list(GET fields 1 candidate)
    if(hash STREQUAL QUILLMERE_CODESIGN_IDENTITY OR candidate STREQUAL QUILLMERE_CODESIGN_IDENTITY)
      set(name "${candidate}")
      break()
    endif()
  endforeach()
  if(NOT result EQUAL 0 OR name STREQUAL "")
    message(FATAL_ERROR "Code-signing identity \"${QUILLMERE_CODESIGN_IDENTITY}\" is not a valid "
                        "identity in the keychain (security find-identity -v -p codesigning)")
  endif()
  execute_process(
    COMMAND /bin/sh -c "/usr/bin/security find-certificate -c \"$1\" -p | /usr/bin/openssl x509 -noout -subject -nameopt sep_multiline"
            sh "${name}"
    OUTPUT_VARIABLE subject RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT subject MATCHES "\n *OU=([A-Z0-9]+)")
    message(FATAL_ERROR "Could not read the organisational unit of \"${name}\"")
  endif()
  set(team "${CMAKE_MATCH_1}")
  if(NOT team STREQUAL QUILLMERE_TEAM_ID)
    message(FATAL_ERROR "Code-signing identity \"${name}\" belongs to team ${team}; the deployment "
                        "${QUILLMERE_DEPLOYMENT} has \"teamId\" ${QUILLMERE_TEAM_ID}")
  endif()
endfunction()

# The daemon's list, under the name the register tool registers, naming the
# bundle's identifier (QUILLMERE_BUNDLE_IDENTIFIER) as its associated one:
# System Settings shows the daemon under the application with that
# identifier, so the list never keeps a fixed one of its own. The legacy
# cleanup boots out "com.quillmere.helper" at every start, so a list with
# that label would be stopped by the daemon it starts.
function(quillmere_launch_daemon_plist)
  file(READ "${QUILLMERE_LAUNCH_DAEMON_PLIST}" plist)
  if(NOT plist MATCHES "<key>Label</key>[ \t\r\n]*<string>([^<]*)</string>")
    message(FATAL_ERROR "${QUILLMERE_LAUNCH_DAEMON_PLIST} has no Label")
  endif()
  if(CMAKE_MATCH_1 STREQUAL "com.quillmere.helper")
    message(FATAL_ERROR "${QUILLMERE_LAUNCH_DAEMON_PLIST}: the label com.quillmere.helper is the "
                        "legacy installation's, which the helper boots out at start")
  endif()
  # launchd kills the daemon with SIGKILL once ExitTimeOut has passed after
  # SIGTERM: it must leave the helper its whole shutdown (15 seconds at most,
  # docs/macos.md), or a kill switch or DNS override could be left half-undone.
  if(NOT plist MATCHES "<key>ExitTimeOut</key>[ \t\r\n]*<integer>([0-9]+)</integer>"
     OR CMAKE_MATCH_1 LESS_EQUAL 15)
    message(FATAL_ERROR "${QUILLMERE_LAUNCH_DAEMON_PLIST} needs an ExitTimeOut above the "
                        "helper's 15-second shutdown")
  endif()
  if(NOT QUILLMERE_BUNDLE_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "QUILLMERE_BUNDLE_IDENTIFIER \"${QUILLMERE_BUNDLE_IDENTIFIER}\" is not a "
                        "reverse-DNS bundle identifier")
  endif()
  set(associated_pattern
      "<key>AssociatedBundleIdentifiers</key>[ \t\r\n]*<array>[^<]*(<string>[^<]*</string>[^<]*)*</array>")
  if(NOT plist MATCHES "${associated_pattern}")
    message(FATAL_ERROR "${QUILLMERE_LAUNCH_DAEMON_PLIST} has no AssociatedBundleIdentifiers array")
  endif()
  string(REGEX REPLACE "${associated_pattern}"
         "<key>AssociatedBundleIdentifiers</key>\n\t<array>\n\t\t<string>${QUILLMERE_BUNDLE_IDENTIFIER}</string>\n\t</array>"
         plist "${plist}")
  file(CONFIGURE OUTPUT "${QUILLMERE_BUNDLE}/Contents/Library/LaunchDaemons/com.quillmere.daemon.plist"
       CONTENT "${plist}" @ONLY)
endfunction()

# The prebuilt tunnel program, copied into the bundle and signed on its own.
function(quillmere_import_tunnel_program)
  if(QUILLMERE_TUNNEL_PROGRAM STREQUAL "")
    message(STATUS "QUILLMERE_TUNNEL_PROGRAM not set: the bundle has no wireguard-go")
    add_custom_target(quillmere_tunnel_program)
    return()
  endif()
  if(NOT EXISTS "${QUILLMERE_TUNNEL_PROGRAM}")
    message(FATAL_ERROR "QUILLMERE_TUNNEL_PROGRAM ${QUILLMERE_TUNNEL_PROGRAM} does not exist")
  endif()
  _quillmere_codesign_arguments(arguments)
  set(destination "${QUILLMERE_BUNDLE_TUNNEL_DIR}/wireguard-go")
  # Under its own identifier: the helper's requirement names it, and
  # codesign would otherwise take the file name with a team prefix.
  add_custom_command(OUTPUT "${destination}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${QUILLMERE_TUNNEL_PROGRAM}" "${destination}"
    COMMAND "${QUILLMERE_CODESIGN}" ${arguments} --identifier wireguard-go "${destination}"
    DEPENDS "${QUILLMERE_TUNNEL_PROGRAM}"
    COMMENT "Placing and signing wireguard-go"
    VERBATIM)
  add_custom_target(quillmere_tunnel_program ALL DEPENDS "${destination}")
endfunction()

# Everything above for the two programs (signed by their own folders);
# `quillmere_bundle` then seals the whole bundle, after every program in it
# is signed.
function(quillmere_darwin_bundle helper register)
  quillmere_check_identity_team()
  quillmere_universal(${helper} ${register})
  configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${QUILLMERE_BUNDLE}/Contents/Info.plist"
                 @ONLY)
  quillmere_launch_daemon_plist()
  quillmere_import_tunnel_program()
  _quillmere_codesign_arguments(arguments)
  add_custom_target(quillmere_bundle
    COMMAND "${QUILLMERE_CODESIGN}" ${arguments} "${QUILLMERE_BUNDLE}"
    COMMAND "${QUILLMERE_CODESIGN}" --verify --strict --verbose=2 "${QUILLMERE_BUNDLE}"
    DEPENDS ${helper} ${register} quillmere_tunnel_program
    COMMENT "Sealing ${QUILLMERE_BUNDLE}"
    VERBATIM)
endfunction()
