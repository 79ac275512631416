// Carrier of the test binaries' precompiled header (gtest and gmock on top of the shared one).
