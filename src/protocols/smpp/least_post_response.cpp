// Least form of the session driver's delayed answer until it lands: proxy
// partners do not exist yet, so nothing is ever waiting for it.
#include "protocols/smpp/smpp_msg.h"

extern "C" void smpp_post_response(connectorchild_t *, QE *, int) {}
