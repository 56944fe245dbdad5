/* A DLL that is not part of Windows, put beside a test program as a planted
   DLL would be (tests/win32/dll_search_test.cpp). */
__declspec(dllexport) int tervane_dll_probe(void) { return 42; }
