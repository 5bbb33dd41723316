// A shared library that loads but is not a device plug-in: it exports no
// get_providers.
extern "C" int not_a_plugin() { return 0; }
