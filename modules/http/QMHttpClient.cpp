// The script classes "HttpClientRequest" and "HttpClientResponse"; their
// registrars register nothing yet.
#include "HttpModule.h"
#include "QMHttpClient.h"

bool InitHttpClientRequestExtend(IQuillmar*) { return true; }

bool InitHttpClientResponseExtend(IQuillmar*) { return true; }
