# Sources compiled on their own rather than in a unity batch, as paths from the repository root.
# Each is a file whose file-local names clash with those of a file batched beside it.
set(QUILTA_UNITY_EXCLUDE
  src/cloud_filter/provider/self_heal.cpp  # Kind, and a second is_initial_sync_complete in view
  src/db/helpers/folder_nodes.cpp  # select_all, decode, as in file_nodes.cpp
  src/json/tagged_text.cpp  # kMaxDepth, as in parse.cpp
  src/sync/mod.cpp  # Finished, as in dirty/worker.cpp
  src/sync/org/mod.cpp  # Listing, as in api.hpp
  src/sync/node_sync/sweep.cpp  # Twin, kWorkspace, as in diff_emit/changes.cpp
  src/sync/node_sync/walk.cpp  # Finished, as in dirty/worker.cpp
  tests/support/fake_service/handlers_storage.cpp  # reject_token, Routes, as in handlers_account.cpp
  tests/support/fake_service/handlers_upload.cpp  # reject_token, Routes, as in handlers_account.cpp
  tests/upload/recovery_test.cpp  # kReplace, as in transition_test.cpp
)
