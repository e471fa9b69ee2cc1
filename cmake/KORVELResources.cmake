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
# The companion's sprite sheets sit in Resources/Companion in the sources and in the staged folder;
# staging writes their digests into the table the application checks them against.
set(KORVEL_COMPANION_ARTWORK_NAMES OSKA OSKA-Red OSKA-Black OSKA-Pink KORVEL TARIN TARIN-White
    NYLA-Red-Wave NYLA-Red-Gaze NYLA-Black-Wave NYLA-Black-Gaze NYLA-Blue-Wave NYLA-Blue-Gaze
    NYLA-Pink-Wave NYLA-Pink-Gaze KORVEL-Wave KORVEL-Gaze TARIN-Wave TARIN-Gaze TARIN-White-Wave TARIN-White-Gaze)
set(KORVEL_COMPANION_DIGESTS_SOURCE ${CMAKE_BINARY_DIR}/Generated/Companion/CompanionSpriteDigests.cpp)
set(_companionSources)
set(_companionStaged)
foreach(name ${KORVEL_COMPANION_ARTWORK_NAMES})
  list(APPEND _companionSources ${KORVEL_RESOURCES_SOURCE_DIR}/Companion/${name}.png)
  list(APPEND _companionStaged ${KORVEL_STAGED_RESOURCES_DIR}/Companion/${name}.png)
endforeach()
add_custom_command(
  OUTPUT ${_companionStaged} ${KORVEL_COMPANION_DIGESTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_STAGED_RESOURCES_DIR}/Companion
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${KORVEL_RESOURCES_SOURCE_DIR}/Companion
          -DOUTPUT_DIR=${KORVEL_STAGED_RESOURCES_DIR}/Companion -DDIGESTS_FILE=${KORVEL_COMPANION_DIGESTS_SOURCE}
          "-DNAMES=${KORVEL_COMPANION_ARTWORK_NAMES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/KORVELStageCompanionArtworkScript.cmake
  DEPENDS ${_companionSources} ${CMAKE_SOURCE_DIR}/cmake/KORVELStageCompanionArtworkScript.cmake
  COMMENT "Staging the companion's sprite sheets and computing their digests"
  VERBATIM)
add_custom_target(KORVELStagedResources ALL DEPENDS ${_staged} ${_companionStaged} ${KORVEL_COMPANION_DIGESTS_SOURCE})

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
    set(artworkInputs)
    foreach(name ${KORVEL_COMPANION_ARTWORK_NAMES})
      list(APPEND outputs ${folder}/Resources/Companion/${name}.png)
      list(APPEND artworkInputs ${KORVEL_STAGED_RESOURCES_DIR}/Companion/${name}.png)
    endforeach()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/Resources/Companion
      COMMAND ${CMAKE_COMMAND} -E copy ${inputs} ${folder}/Resources/
      COMMAND ${CMAKE_COMMAND} -E copy ${artworkInputs} ${folder}/Resources/Companion/
      DEPENDS ${inputs} ${artworkInputs} KORVELStagedResources
      COMMENT "Copying the application resources beside ${target}"
      VERBATIM)
    add_custom_target(${target}Resources DEPENDS ${outputs})
    set_property(GLOBAL PROPERTY KORVEL_RESOURCES_COPIER_${folderKey} ${target}Resources)
  endif()
  add_dependencies(${target} ${target}Resources)
  set_property(TARGET ${target} PROPERTY KORVEL_RESOURCES_DIR ${folder}/Resources)
endfunction()
