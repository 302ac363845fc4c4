/*
 * The simulated kernel's I2C services for leaf drivers on a memory SMBus.
 *
 * Each socket has one memory SMBus; every module on it is a client.
 * i2c_transfer_prologue() takes the bus for the calling client (waiting,
 * in request order, while another client holds it) and
 * i2c_transfer_epilogue() gives it back. A transfer reaches the device of
 * the module that the node's current "device-type-identifier" names (10
 * the SPD EEPROM; a controller at its own identifier); without such a
 * device, or without the bus held, the device does not acknowledge and the
 * transfer fails.
 */
#ifndef PLAT_KERNEL_I2C_SVC_H
#define PLAT_KERNEL_I2C_SVC_H

#include "ddi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_SUCCESS 0
#define I2C_FAILURE (-1)

/* Transfer kinds (i2c_flags). */
#define I2C_WR 0x01    /* write only */
#define I2C_RD 0x02    /* read only */
#define I2C_WR_RD 0x04 /* write, then read with a repeated start */

/* Allocation flags. */
#define I2C_SLEEP 0x01
#define I2C_NOSLEEP 0x02

#define I2C_XFER_REV 0

typedef struct i2c_client *i2c_client_hdl_t;

typedef struct i2c_transfer {
    int i2c_version;
    uchar_t *i2c_wbuf;     /* bytes to write */
    uchar_t *i2c_rbuf;     /* bytes read */
    int i2c_flags;         /* I2C_WR, I2C_RD or I2C_WR_RD */
    uint16_t i2c_wlen;
    uint16_t i2c_rlen;
    uint16_t i2c_w_resid;  /* bytes not written */
    uint16_t i2c_r_resid;  /* bytes not read */
    int16_t i2c_result;    /* I2C_SUCCESS or I2C_FAILURE */
} i2c_transfer_t;

/* Registers a node's driver instance as a client of its socket's bus. */
int i2c_client_register(dev_info_t *dip, i2c_client_hdl_t *hdlp);
void i2c_client_unregister(i2c_client_hdl_t hdl);

/* A transfer record with buffers of wlen and rlen bytes. */
int i2c_transfer_alloc(i2c_client_hdl_t hdl, i2c_transfer_t **tpp, uint16_t wlen, uint16_t rlen,
                       uint_t flags);
void i2c_transfer_free(i2c_client_hdl_t hdl, i2c_transfer_t *tp);

/* Runs one transfer; I2C_SUCCESS or I2C_FAILURE (also in i2c_result). */
int i2c_transfer(i2c_client_hdl_t hdl, i2c_transfer_t *tp);

/* Takes / gives back the client's memory SMBus. */
int i2c_transfer_prologue(i2c_client_hdl_t hdl);
void i2c_transfer_epilogue(i2c_client_hdl_t hdl);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_KERNEL_I2C_SVC_H */
