// The one source of the target that builds the test programs' shared precompiled header
// (tavro_test_pch in TavroHelpers.cmake).
