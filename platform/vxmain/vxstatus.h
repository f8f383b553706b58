/* Kernel status codes. 0 is success; every other value is a 32-bit status. */
#ifndef VXSTATUS_H
#define VXSTATUS_H

#include <stdint.h>

typedef uint32_t vxStatus;

#define VX_OK                   0x00000000u
#define VX_E_NOMEM              0x803fc002u
#define VX_E_INVALID_PARM       0x803fc003u
#define VX_E_NOT_FOUND          0x803fc004u
#define VX_E_DUPLICATE          0x803fc005u
#define VX_E_TIMEOUT            0x803fc006u
#define VX_E_OS_ERROR           0x803fc009u
#define VX_E_END_OF_DATA        0x803fc064u
#define VX_E_BAD_FORMAT         0x803fc065u
#define VX_E_BUFFER_TOO_SMALL   0x803fc268u
#define VX_E_NO_LOGINS          0x813fc108u
#define VX_E_METHOD_UNAVAILABLE 0x80bfd144u
#define VX_E_BAD_SITE_KEY       0x80bfd145u   /* VX_SITE_KEY is set but is no 32-byte key */
#define VX_E_CIPHER_UNAVAILABLE 0x807ff00cu
#define VX_E_CIPHER_HANDSHAKE   0x807ff00du   /* the link key was not proven: handshake failed */
#define VX_E_CIPHER_DECRYPT     0x807ff00eu   /* a block that does not decipher, or no secured link */
#define VX_E_JAVA_VM            0x813fd094u
#define VX_E_JAVA_NOMEM         0x813fd095u

/* The grid's status for a user that may not do what was asked (wrong password, another user's launch). */
#define GRID_E_NOT_AUTHORIZED   0x81ffe80fu

#endif
