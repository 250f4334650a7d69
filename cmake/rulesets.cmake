# The six initial rule sets. Their JSON source lives in rulesets/; the build compiles each with the
# core's own `rule-set compile` (the Linux core that scripts/setup builds, which runs on the build
# machine for either target) into the binary form the core reads, straight into the build folder's
# installed layout (bin/rulesets). The package takes the same files.
set(HALVARN_RULESET_COMPILER ${HALVARN_CORE_DIR}/sing-box CACHE FILEPATH
    "the core that compiles the rule sets (runs on the build machine)")
file(GLOB HALVARN_RULESET_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/rulesets/*.json)
set(HALVARN_RULESETS_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rulesets)
set(HALVARN_RULESET_FILES)
foreach(source ${HALVARN_RULESET_SOURCES})
  get_filename_component(name ${source} NAME_WLE)
  set(compiled ${HALVARN_RULESETS_DIR}/${name}.srs)
  add_custom_command(OUTPUT ${compiled}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HALVARN_RULESETS_DIR}
    COMMAND ${HALVARN_RULESET_COMPILER} rule-set compile ${source} -o ${compiled}
    DEPENDS ${source}
    COMMENT "Compiling the rule set ${name}"
    VERBATIM)
  list(APPEND HALVARN_RULESET_FILES ${compiled})
endforeach()
add_custom_target(halvarn_rulesets ALL DEPENDS ${HALVARN_RULESET_FILES})
