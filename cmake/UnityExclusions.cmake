# Sources compiled on their own rather than in a unity batch, as paths from the repository root.
# Each is a file whose file-local names clash with those of a file batched beside it.
set(QUILTA_UNITY_EXCLUDE
  src/cloud_filter/provider/self_heal.cpp  # Kind, and a second is_initial_sync_complete in view
  src/db/helpers/folder_nodes.cpp  # select_all, decode, as in file_nodes.cpp
  src/json/tagged_text.cpp  # kMaxDepth, as in parse.cpp
  tests/upload/recovery_test.cpp  # kReplace, as in transition_test.cpp
)
