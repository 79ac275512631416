# Libraries the shell-side app library links; the window shell only with QUILTA_BUILD_SHELL.
set(QUILTA_APP_LIBS quilta_ipc quilta_commands quilta_sync quilta_bugsnag quilta_context quilta_context_assets quilta_runtime
  quilta_state quilta_session quilta_cloud_filter_mount quilta_cloud_filter_provider quilta_placeholders quilta_local_watcher quilta_mutations quilta_upload quilta_authorization quilta_credentials quilta_endpoints quilta_api quilta_updater)
if(QUILTA_BUILD_SHELL)
  list(APPEND QUILTA_APP_LIBS quilta_shell)
  add_compile_definitions(QUILTA_WITH_SHELL=1)
endif()

# The build stamp: the short commit of the tree being built (taken at configure time).
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE QUILTA_BUILD_STAMP OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _stamp_rc)
if(NOT _stamp_rc EQUAL 0 OR NOT QUILTA_BUILD_STAMP MATCHES "^[0-9a-f]+$")
  set(QUILTA_BUILD_STAMP "0000000")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/side_tasks.cpp APPEND PROPERTY COMPILE_DEFINITIONS QUILTA_BUILD_STAMP="${QUILTA_BUILD_STAMP}")
