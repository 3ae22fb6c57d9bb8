// A shared library for the registry tests that lacks the plug-in registration function.
extern "C" int wispen_test_not_a_plugin() { return 0; }
