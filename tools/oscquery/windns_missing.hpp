// What the Windows SDK's headers give for DnsServiceRegister and the
// mingw-w64 headers lack, declared once here.
#pragma once

#include <windns.h>

#ifndef DNS_REQUEST_PENDING
// winerror.h of the Windows SDK: the request goes on in the background.
#define DNS_REQUEST_PENDING 9506L
#endif
