/* QMSocketNumbers.h: the script library's socket numbers as the platform's,
 * for native code that takes them from scripts (the same tables the "net"
 * built-ins use).
 *
 * Families, types, protocols and message flags outside the tables, and
 * options a level's table does not know (the platform's own numbers among
 * them), are returned unchanged. GetSocketOptLevel answers -1 for a level
 * it does not know and keeps the IPv6 level (3000001) as it is.
 *
 * Compiles as C11 and as C++.
 */
#ifndef QM_ENGINE_QMSOCKETNUMBERS_H
#define QM_ENGINE_QMSOCKETNUMBERS_H

#ifndef QM_EXPORT
#define QM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

QM_EXPORT int GetFamily(int family);
/* A platform family as the script's number. */
QM_EXPORT int FamilyToQMFamily(int family);
QM_EXPORT int GetType(int type);
QM_EXPORT int GetProtocol(int protocol);
QM_EXPORT int GetSocketOptLevel(int level);
QM_EXPORT int GetMsgFlags(int flags);
/* Options of the levels SOL_SOCKET, IPPROTO_IP, IPPROTO_TCP, IPPROTO_IPV6. */
QM_EXPORT int GetSoSet(int option);
QM_EXPORT int GetIpSet(int option);
QM_EXPORT int GetTcpSet(int option);
QM_EXPORT int GetIpv6Set(int option);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QM_ENGINE_QMSOCKETNUMBERS_H */
