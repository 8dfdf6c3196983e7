// Where the tests find the source tree, their build directory and the
// programs and libraries of the build. The paths are compiled into small
// objects of each build directory (testpaths.cpp.in, vorn_test_paths() of
// tests/support/CMakeLists.txt), not onto every test's command line, so
// that the objects of the tests are the same in every clone and a compiler
// cache serves them across clones. Each name is a call that returns the
// path as a C string.
#pragma once

extern "C" const char *vorn_test_source_dir(void);
extern "C" const char *vorn_test_binary_dir(void);

#define VORN_SOURCE_DIR (vorn_test_source_dir())
#define VORN_BINARY_DIR (vorn_test_binary_dir())

// One per name that vorn_test_paths() gives a target; a target that uses a
// name it was not given fails to link.
extern "C" const char *vorn_test_path_VORND_PATH(void);
extern "C" const char *vorn_test_path_VORNSEND_PATH(void);
extern "C" const char *vorn_test_path_VORNSTAT_PATH(void);
extern "C" const char *vorn_test_path_VORNLFA_PATH(void);
extern "C" const char *vorn_test_path_VORNLFA_BIN(void);
extern "C" const char *vorn_test_path_HOPFIND_BIN(void);
extern "C" const char *vorn_test_path_VORN_DRV_HTTP(void);
extern "C" const char *vorn_test_path_VORN_DRV_FULL(void);
extern "C" const char *vorn_test_path_VORN_DRV_TCP(void);
extern "C" const char *vorn_test_path_VORN_MARK_GOOD(void);
extern "C" const char *vorn_test_path_VORN_MARK_EVIL(void);
extern "C" const char *vorn_test_path_TESTDRIVER_PATH(void);
extern "C" const char *vorn_test_path_TESTDRIVER_NOSETUP_PATH(void);
extern "C" const char *vorn_test_path_VORN_TEST_PLUGIN_DIR(void);
extern "C" const char *vorn_test_path_VORN_WVI_STUB(void);
extern "C" const char *vorn_test_path_WVI_STUB_PATH(void);
extern "C" const char *vorn_test_path_VORN_TEST_DB_PLUGIN_LIB(void);
