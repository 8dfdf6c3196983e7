# Read by ctest after the discovered tests: tests that must run alone.
set_tests_properties(VorndThreadcount.CountsUntilTheLimit PROPERTIES RUN_SERIAL TRUE)
