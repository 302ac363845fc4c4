/*
 * The plug-in module. Everything lives in the core library, linked in whole;
 * the linker version script leaves VixDiskLibPlugin_EntryPoint as the only
 * dynamic symbol.
 */
