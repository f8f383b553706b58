// Java providers as the provider registry and the connections see them: a provider record made for a module
// name "java:CLASS", its end, and the connect and disconnect of its connections.
#ifndef CLUSTEX_JAVACLASS_H
#define CLUSTEX_JAVACLASS_H

#include "providers.h"

// Whether a module name names a Java provider: "java:" and a class name.
bool isJavaModuleName(const char16_t *moduleName, int32_t length);

// Makes the new provider record a Java provider of the class the module name "java:CLASS" names: its provRef is
// the class name, '#' and a number no other Java provider of the process has, and on the instance's first Java
// provider vxjava is loaded and the Java VM started. On failure the record and the instance are as they were.
vxStatus loadClass(provider *prov, const char16_t *moduleName, int32_t moduleNameLength, vxErrorContext *errObj);
// Ends a Java provider: terminates it at the bridge, frees its provRef and, with the last Java provider of the
// instance, ends the instance's use of the Java VM and releases vxjava.
void unloadClass(provider *prov, vxErrorContext *errObj);

// Opens a new connection's bridge connection (its connRef); on failure disconnectClass has run.
vxStatus connectClass(providerConn *conn, initParms *parms, vxErrorContext *errObj);
// Closes the bridge connection and releases connRef, whatever the close gives.
vxStatus disconnectClass(providerConn *conn, vxErrorContext *errObj);

#endif
