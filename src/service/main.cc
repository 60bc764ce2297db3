/*
 * Hands over to service::Run and returns its status to the system.
 */
#include "service/service.h"

int main() { return service::Run(); }
