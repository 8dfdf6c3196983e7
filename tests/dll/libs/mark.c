/* A library that says which build it is: loaded by the tests of the
 * library registry's owner and permission check. */
const char *mark(void) {
    return MARK;
}
