# korvel_embed_assets(<target> NAMESPACE <ns> FILES <file>...)
# Embeds the page assets (HTML templates, stylesheets, scripts) into
# <target> at build time: a generated .cc defines, for each file, a
# `std::string_view` named after it in <ns> ("dashboard.js" ->
# `kDashboardJs`), which the module's own header declares. The files are
# read at build time only, never at run time; changing one rebuilds the
# generated source.
set(KORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake)

function(korvel_embed_assets target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cc)
  set(inputs "")
  foreach(file IN LISTS ARG_FILES)
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  list(JOIN inputs "|" joined)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE} "-DINPUTS=${joined}"
            -P ${KORVEL_EMBED_SCRIPT}
    DEPENDS ${inputs} ${KORVEL_EMBED_SCRIPT}
    COMMENT "Embedding the page assets of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
