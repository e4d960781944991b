/* A minimal shared library that the dynamic-loading tests open and query. */
int qm_test_dll_answer(void) { return 42; }
