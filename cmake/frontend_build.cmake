# Builds the front end into frontend/build (npm run build) unless it was last built from the same
# sources, by this build tree or another one of the same checkout: the test tree and the optimised
# tree embed the same pages, so the second tree reuses the first one's build instead of running
# vite again (and rewriting the folder while the browser tests read it).
#   cmake -DFRONTEND_DIR=<frontend folder> -DNPM=<npm> -P frontend_build.cmake
file(GLOB_RECURSE inputs LIST_DIRECTORIES false ${FRONTEND_DIR}/src/* ${FRONTEND_DIR}/static/*)
list(APPEND inputs ${FRONTEND_DIR}/package.json ${FRONTEND_DIR}/package-lock.json
  ${FRONTEND_DIR}/node_modules/.package-lock.json ${FRONTEND_DIR}/svelte.config.js
  ${FRONTEND_DIR}/vite.config.ts ${FRONTEND_DIR}/tsconfig.json)
list(SORT inputs)
set(listing "")
foreach(input IN LISTS inputs)
  if(EXISTS ${input})
    file(SHA256 ${input} digest)
    file(RELATIVE_PATH name ${FRONTEND_DIR} ${input})
    string(APPEND listing "${digest}  ${name}\n")
  endif()
endforeach()
string(SHA256 sources_digest "${listing}")

# Kept beside SvelteKit's own generated files, outside the folder that is embedded.
set(record ${FRONTEND_DIR}/.svelte-kit/quilta-built-from.sha256)
if(EXISTS ${FRONTEND_DIR}/build/index.html AND EXISTS ${record})
  file(READ ${record} built_from)
  if(built_from STREQUAL sources_digest)
    message(STATUS "frontend/build is already built from these sources")
    return()
  endif()
endif()
file(REMOVE ${record})
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${status})")
endif()
file(WRITE ${record} ${sources_digest})
