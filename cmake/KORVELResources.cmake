# The application resources: staged once per build, the build profile checked against the digests
# of the staged policy files, then copied into "Resources" beside every program that ships them
# (korvel_application_resources). The resource lookup in KORVELPlatform finds them there.
set(KORVEL_RESOURCES_SOURCE_DIR ${CMAKE_SOURCE_DIR}/Source/Application/App/Resources)
set(KORVEL_STAGED_RESOURCES_DIR ${CMAKE_BINARY_DIR}/Resources)
set(KORVEL_POLICY_RESOURCE_FILES PublicCuratedModels.json TessaryFeatureCatalogue.json PublicModelApprovals.json
    TessaryBuildProfile.json)
# The legal documents sit in Resources/Legal in the sources and flat in the staged folder.
set(KORVEL_LEGAL_RESOURCE_FILES KORVEL_End_User_Licence_Agreement.pdf KORVEL_Privacy_Notice.pdf
    KORVEL_Third_Party_Notices_1.0.txt)
set(KORVEL_RESOURCE_FILES ${KORVEL_POLICY_RESOURCE_FILES} ${KORVEL_LEGAL_RESOURCE_FILES})

set(_staged)
set(_sources)
foreach(file ${KORVEL_POLICY_RESOURCE_FILES})
  list(APPEND _sources ${KORVEL_RESOURCES_SOURCE_DIR}/${file})
endforeach()
foreach(file ${KORVEL_LEGAL_RESOURCE_FILES})
  list(APPEND _sources ${KORVEL_RESOURCES_SOURCE_DIR}/Legal/${file})
endforeach()
foreach(file ${KORVEL_RESOURCE_FILES})
  list(APPEND _staged ${KORVEL_STAGED_RESOURCES_DIR}/${file})
endforeach()
add_custom_command(
  OUTPUT ${_staged}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_STAGED_RESOURCES_DIR}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${KORVEL_RESOURCES_SOURCE_DIR} -DOUTPUT_DIR=${KORVEL_STAGED_RESOURCES_DIR}
          "-DLEGAL_FILES=${KORVEL_LEGAL_RESOURCE_FILES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/KORVELStageResourcesScript.cmake
  DEPENDS ${_sources} ${CMAKE_SOURCE_DIR}/cmake/KORVELStageResourcesScript.cmake
  COMMENT "Staging the application resources and pinning their digests"
  VERBATIM)
add_custom_target(KORVELStagedResources ALL DEPENDS ${_staged})

# korvel_application_resources(<executable target>): copies the staged resources into "Resources"
# in the target's output folder whenever one of them changes. Call it where the target is made.
# Programs built into one folder share the one copy there.
function(korvel_application_resources target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    set(folder ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  string(SHA256 folderKey "${folder}")
  get_property(copier GLOBAL PROPERTY KORVEL_RESOURCES_COPIER_${folderKey})
  if(copier)
    add_custom_target(${target}Resources)
    add_dependencies(${target}Resources ${copier})
  else()
    set(outputs)
    set(inputs)
    foreach(file ${KORVEL_RESOURCE_FILES})
      list(APPEND outputs ${folder}/Resources/${file})
      list(APPEND inputs ${KORVEL_STAGED_RESOURCES_DIR}/${file})
    endforeach()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/Resources
      COMMAND ${CMAKE_COMMAND} -E copy ${inputs} ${folder}/Resources/
      DEPENDS ${inputs} KORVELStagedResources
      COMMENT "Copying the application resources beside ${target}"
      VERBATIM)
    add_custom_target(${target}Resources DEPENDS ${outputs})
    set_property(GLOBAL PROPERTY KORVEL_RESOURCES_COPIER_${folderKey} ${target}Resources)
  endif()
  add_dependencies(${target} ${target}Resources)
  set_property(TARGET ${target} PROPERTY KORVEL_RESOURCES_DIR ${folder}/Resources)
endfunction()
