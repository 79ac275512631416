# Libraries the shell-side app library links; the window shell only with QUILTA_BUILD_SHELL.
set(QUILTA_APP_LIBS quilta_ipc quilta_commands quilta_context quilta_context_assets quilta_runtime)
if(QUILTA_BUILD_SHELL)
  list(APPEND QUILTA_APP_LIBS quilta_shell)
  add_compile_definitions(QUILTA_WITH_SHELL=1)
endif()
