# Sources compiled on their own rather than in a unity batch, as paths from the repository root.
# Each is a file whose file-local names clash with those of a file batched beside it.
set(QUILTA_UNITY_EXCLUDE
  tests/upload/recovery_test.cpp  # kReplace, as in transition_test.cpp
)
