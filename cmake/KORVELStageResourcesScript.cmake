# Run with cmake -P. Copies the shipped policy files and the build profile byte for byte from
# SOURCE_DIR to OUTPUT_DIR, after checking that the profile pins the SHA-256 of exactly those
# copies: a changed policy file never ships beside a stale pin, it stops the build until
# scripts/pin-policy-digests has pinned it.
foreach(name PublicCuratedModels TessaryFeatureCatalogue PublicModelApprovals)
  file(COPY_FILE "${SOURCE_DIR}/${name}.json" "${OUTPUT_DIR}/${name}.json" ONLY_IF_DIFFERENT)
endforeach()
# The legal PDFs and the notices are shipped as committed; the PDFs' digests are pinned in the
# consent policy.
foreach(name ${LEGAL_FILES})
  file(COPY_FILE "${SOURCE_DIR}/Legal/${name}" "${OUTPUT_DIR}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(SHA256 "${OUTPUT_DIR}/TessaryFeatureCatalogue.json" featureCatalogueSHA256)
file(SHA256 "${OUTPUT_DIR}/PublicCuratedModels.json" modelCatalogueSHA256)
file(SHA256 "${OUTPUT_DIR}/PublicModelApprovals.json" modelApprovalsSHA256)
file(READ "${SOURCE_DIR}/TessaryBuildProfile.json" profile)
foreach(pin featureCatalogueSHA256 modelCatalogueSHA256 modelApprovalsSHA256)
  string(FIND "${profile}" "\"${pin}\": \"${${pin}}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "TessaryBuildProfile.json does not pin the ${pin} of the policy files as they are; "
                        "run scripts/pin-policy-digests")
  endif()
endforeach()
file(COPY_FILE "${SOURCE_DIR}/TessaryBuildProfile.json" "${OUTPUT_DIR}/TessaryBuildProfile.json" ONLY_IF_DIFFERENT)
