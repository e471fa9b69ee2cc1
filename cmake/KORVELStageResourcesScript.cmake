# Run with cmake -P. Copies the shipped policy files byte for byte from SOURCE_DIR to OUTPUT_DIR
# and writes the build profile with the SHA-256 pins of exactly those copies, so a changed policy
# file can never ship beside a stale pin.
foreach(name PublicCuratedModels TessaryFeatureCatalogue PublicModelApprovals)
  file(COPY_FILE "${SOURCE_DIR}/${name}.json" "${OUTPUT_DIR}/${name}.json" ONLY_IF_DIFFERENT)
endforeach()
# The legal PDFs and the notices are shipped as committed; the PDFs' digests are pinned in the
# consent policy.
foreach(name ${LEGAL_FILES})
  file(COPY_FILE "${SOURCE_DIR}/Legal/${name}" "${OUTPUT_DIR}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(SHA256 "${OUTPUT_DIR}/TessaryFeatureCatalogue.json" FEATURE_CATALOGUE_SHA256)
file(SHA256 "${OUTPUT_DIR}/PublicCuratedModels.json" MODEL_CATALOGUE_SHA256)
file(SHA256 "${OUTPUT_DIR}/PublicModelApprovals.json" MODEL_APPROVALS_SHA256)
file(READ "${SOURCE_DIR}/TessaryBuildProfile.json" profile)
foreach(pin FEATURE_CATALOGUE_SHA256 MODEL_CATALOGUE_SHA256 MODEL_APPROVALS_SHA256)
  string(FIND "${profile}" "@${pin}@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "TessaryBuildProfile.json has no @${pin}@ placeholder")
  endif()
  string(REPLACE "@${pin}@" "${${pin}}" profile "${profile}")
endforeach()
file(WRITE "${OUTPUT_DIR}/TessaryBuildProfile.json.new" "${profile}")
file(COPY_FILE "${OUTPUT_DIR}/TessaryBuildProfile.json.new" "${OUTPUT_DIR}/TessaryBuildProfile.json" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT_DIR}/TessaryBuildProfile.json.new")
