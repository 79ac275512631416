// Carrier of the precompiled header of the test tree's benchmarks, which are only built there.
