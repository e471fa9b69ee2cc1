# The announcement feed's built-in trusted key, two build settings:
#   KORVEL_ANNOUNCEMENTS_KEY_ID      19 lower-case characters "<product>-<feed>-YYYY-MM"
#   KORVEL_ANNOUNCEMENTS_PUBLIC_KEY  the 44-character Base64 text of the 32-byte Ed25519 key
# Both unset (developer builds) leaves the application trusting no key. A malformed value stops
# the configure step, naming the setting. Included by the build; also run on its own by CTest:
#   cmake -DKORVEL_ANNOUNCEMENTS_KEY_ID=… -DKORVEL_ANNOUNCEMENTS_PUBLIC_KEY=… -P KORVELAnnouncementKey.cmake
# Only the public key is ever a setting: the private key stays with the feed's publisher.

function(korvel_check_announcement_key key_id public_key)
  if(key_id STREQUAL "" AND public_key STREQUAL "")
    return()
  endif()
  if(key_id STREQUAL "" OR public_key STREQUAL "")
    message(FATAL_ERROR "KORVEL_ANNOUNCEMENTS_KEY_ID and KORVEL_ANNOUNCEMENTS_PUBLIC_KEY are set together or not at all")
  endif()
  string(LENGTH "${key_id}" key_id_length)
  if(NOT key_id_length EQUAL 19 OR NOT key_id MATCHES "^[a-z]+-[a-z]+-[0-9][0-9][0-9][0-9]-(0[1-9]|1[0-2])$")
    message(FATAL_ERROR "KORVEL_ANNOUNCEMENTS_KEY_ID must be 19 lower-case characters \"<product>-<feed>-YYYY-MM\", such as \"korvel-news-2026-12\" (got \"${key_id}\")")
  endif()
  # 32 bytes are 42 full digits, one digit whose last two bits are zero, and one "=".
  string(LENGTH "${public_key}" public_key_length)
  if(NOT public_key_length EQUAL 44 OR NOT public_key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "KORVEL_ANNOUNCEMENTS_PUBLIC_KEY must be the 44-character Base64 text of a 32-byte Ed25519 public key (got \"${public_key}\")")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  korvel_check_announcement_key("${KORVEL_ANNOUNCEMENTS_KEY_ID}" "${KORVEL_ANNOUNCEMENTS_PUBLIC_KEY}")
  message(STATUS "announcement key settings accepted")
endif()
