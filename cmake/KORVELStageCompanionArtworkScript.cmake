# Run with cmake -P. Copies the companion's sprite sheets (NAMES, each "<name>.png") byte for byte
# from SOURCE_DIR to OUTPUT_DIR and writes DIGESTS_FILE: the C++ table of their SHA-256 that the
# application checks every sheet against before decoding it. The digests are those of the staged
# copies, so a changed sheet can never ship beside a stale digest.
set(dress "")
set(fixed "")
set(motion "")
foreach(name ${NAMES})
  if(NOT EXISTS "${SOURCE_DIR}/${name}.png")
    message(FATAL_ERROR "the companion sheet ${name}.png is missing; run CompanionArtworkGenerator")
  endif()
  file(COPY_FILE "${SOURCE_DIR}/${name}.png" "${OUTPUT_DIR}/${name}.png" ONLY_IF_DIFFERENT)
  file(SHA256 "${OUTPUT_DIR}/${name}.png" digest)
  if(name MATCHES "^OSKA-(Red|Black|Pink)$")
    string(TOLOWER "${CMAKE_MATCH_1}" colour)
    string(APPEND dress "        {CompanionDressColour::${colour}, \"${digest}\"},\n")
  elseif(name MATCHES "^(OSKA|KORVEL|TARIN|TARIN-White)$")
    string(APPEND fixed "        {\"${name}\", \"${digest}\"},\n")
  else()
    string(APPEND motion "        {\"${name}\", \"${digest}\"},\n")
  endif()
endforeach()
set(content "// Written by the build when it stages the companion's sprite sheets; do not edit.
#include \"Companion/CompanionSpriteDigests.h\"

namespace korvel {

const CompanionSpriteDigests& builtInCompanionSpriteDigests() {
    static const CompanionSpriteDigests digests{
        {
${dress}        },
        {
${fixed}        },
        {
${motion}        },
    };
    return digests;
}

}  // namespace korvel
")
# Rewritten only when it changes, so an unchanged sheet recompiles nothing.
set(previous "")
if(EXISTS "${DIGESTS_FILE}")
  file(READ "${DIGESTS_FILE}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${DIGESTS_FILE}" "${content}")
endif()
