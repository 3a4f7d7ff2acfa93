# Reads and checks the deployment file at configure time and writes the
# generated header that fixes the installation settings into the helper.
# A malformed file stops the configure step with a message naming the field.

set(QUILLMERE_DEPLOYMENT "${PROJECT_SOURCE_DIR}/deployment/development.json"
    CACHE FILEPATH "Deployment settings file (server, keys, resolvers, signing identity)")

function(_deployment_fail field what)
  message(FATAL_ERROR "Deployment file ${QUILLMERE_DEPLOYMENT}: \"${field}\" ${what}")
endfunction()

# Canonical standard base64 of 32 bytes: the 43rd digit carries two zero bits.
function(_deployment_check_key field value)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 44 OR NOT value MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    _deployment_fail(${field} "is not a key: 44 characters of base64 encoding 32 bytes expected")
  endif()
endfunction()

function(_deployment_check_ipv4 field value)
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    _deployment_fail(${field} "is not a dotted-quad IPv4 address: ${value}")
  endif()
  foreach(i 1 2 3 4)
    set(octet "${CMAKE_MATCH_${i}}")
    string(LENGTH "${octet}" olen)
    if(olen GREATER 3 OR octet GREATER 255 OR (olen GREATER 1 AND octet MATCHES "^0"))
      _deployment_fail(${field} "is not a dotted-quad IPv4 address: ${value}")
    endif()
  endforeach()
endfunction()

function(_deployment_string json out field)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${field})
  if(err)
    _deployment_fail(${field} "is missing")
  endif()
  if(NOT type STREQUAL "STRING")
    _deployment_fail(${field} "must be a string")
  endif()
  string(JSON value GET "${json}" ${field})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(quillmere_read_deployment header)
  if(NOT EXISTS "${QUILLMERE_DEPLOYMENT}")
    message(FATAL_ERROR "Deployment file ${QUILLMERE_DEPLOYMENT} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLMERE_DEPLOYMENT}")
  file(READ "${QUILLMERE_DEPLOYMENT}" json)
  string(JSON top ERROR_VARIABLE err TYPE "${json}")
  if(err OR NOT top STREQUAL "OBJECT")
    message(FATAL_ERROR "Deployment file ${QUILLMERE_DEPLOYMENT} is not a JSON object")
  endif()

  _deployment_string("${json}" serverHost serverHost)
  _deployment_check_ipv4(serverHost "${serverHost}")
  _deployment_string("${json}" serverPublicKey serverPublicKey)
  _deployment_check_key(serverPublicKey "${serverPublicKey}")
  _deployment_string("${json}" presharedKey presharedKey)
  _deployment_check_key(presharedKey "${presharedKey}")
  _deployment_string("${json}" teamId teamId)
  if(NOT teamId MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
    _deployment_fail(teamId "must be 10 upper-case letters or digits")
  endif()
  # The app that may command the helper: its code must carry this identifier
  # under the team's signature.
  _deployment_string("${json}" clientIdentifier clientIdentifier)
  if(NOT clientIdentifier MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    _deployment_fail(clientIdentifier "must be a reverse-DNS identifier such as com.example.app")
  endif()
  # Only the Linux stand-in of the code check uses the maker's own key; macOS
  # checks Apple's certificate chain, so there the key may be absent.
  string(JSON type ERROR_VARIABLE err TYPE "${json}" signingPublicKey)
  if(QUILLMERE_PLATFORM STREQUAL "linux" OR NOT err)
    _deployment_string("${json}" signingPublicKey signingPublicKey)
    _deployment_check_key(signingPublicKey "${signingPublicKey}")
  else()
    set(signingPublicKey "")
  endif()

  # Linux test deployments only: the program that runs the bundle's tunnel
  # program with the copy's path as argv[0] (the Linux stand-in executes
  # Debian's wireguard-go so), which then counts as running the copy. A Mac
  # counts only the copy itself: a darwin build leaves the field out.
  string(JSON type ERROR_VARIABLE err TYPE "${json}" tunnelProgramLauncher)
  if(NOT err AND NOT QUILLMERE_PLATFORM STREQUAL "darwin")
    _deployment_string("${json}" tunnelProgramLauncher tunnelProgramLauncher)
    if(NOT tunnelProgramLauncher MATCHES "^/[^\"\\]+$")
      _deployment_fail(tunnelProgramLauncher "must be an absolute path")
    endif()
  else()
    set(tunnelProgramLauncher "")
  endif()

  # How old the tunnel's latest handshake may grow, while the Mac has a
  # network of its own, before the route monitor revives the tunnel. Absent:
  # WireGuard's session lifetime, 180 s. A deployment may only shorten it (the
  # test deployment does, so that the rig's outage takes minutes less); a
  # longer wait would leave a dead tunnel standing.
  string(JSON type ERROR_VARIABLE err TYPE "${json}" reviveAfterSeconds)
  if(err)
    set(reviveAfterSeconds 180)
  else()
    string(JSON reviveAfterSeconds GET "${json}" reviveAfterSeconds)
    if(NOT type STREQUAL "NUMBER" OR NOT reviveAfterSeconds MATCHES "^[1-9][0-9]*$"
       OR reviveAfterSeconds GREATER 180)
      _deployment_fail(reviveAfterSeconds "must be a whole number of seconds from 1 to 180")
    endif()
  endif()

  string(JSON type ERROR_VARIABLE err TYPE "${json}" dnsSets)
  if(err OR NOT type STREQUAL "OBJECT")
    _deployment_fail(dnsSets "must be an object with \"default\", \"filtered\" and \"family\"")
  endif()
  string(JSON count LENGTH "${json}" dnsSets)
  if(NOT count EQUAL 3)
    _deployment_fail(dnsSets "must hold exactly \"default\", \"filtered\" and \"family\"")
  endif()
  foreach(name default filtered family)
    string(JSON type ERROR_VARIABLE err TYPE "${json}" dnsSets ${name})
    if(err OR NOT type STREQUAL "ARRAY")
      _deployment_fail("dnsSets.${name}" "must be a list of two IPv4 addresses")
    endif()
    string(JSON n LENGTH "${json}" dnsSets ${name})
    if(NOT n EQUAL 2)
      _deployment_fail("dnsSets.${name}" "must be a list of two IPv4 addresses")
    endif()
    foreach(i 0 1)
      string(JSON type TYPE "${json}" dnsSets ${name} ${i})
      if(NOT type STREQUAL "STRING")
        _deployment_fail("dnsSets.${name}" "must be a list of two IPv4 addresses")
      endif()
      string(JSON addr GET "${json}" dnsSets ${name} ${i})
      _deployment_check_ipv4("dnsSets.${name}" "${addr}")
      set(${name}${i} "${addr}")
    endforeach()
  endforeach()

  set(QUILLMERE_TEAM_ID "${teamId}" PARENT_SCOPE)
  set(QUILLMERE_SIGNING_PUBLIC_KEY "${signingPublicKey}" PARENT_SCOPE)
  set(QUILLMERE_SERVER_HOST "${serverHost}" PARENT_SCOPE)
  set(QUILLMERE_SERVER_PUBLIC_KEY "${serverPublicKey}" PARENT_SCOPE)
  set(QUILLMERE_PRESHARED_KEY "${presharedKey}" PARENT_SCOPE)
  set(QUILLMERE_DNS_DEFAULT "${default0};${default1}" PARENT_SCOPE)
  set(QUILLMERE_DNS_FILTERED "${filtered0};${filtered1}" PARENT_SCOPE)
  set(QUILLMERE_DNS_FAMILY "${family0};${family1}" PARENT_SCOPE)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/deployment.h.in" "${header}" @ONLY)
endfunction()
