// SPDX-License-Identifier: LGPL-2.1-or-later
/* zebud: driver library for the Talvo serial board, the analog calibration
 * boards and the Halden data-acquisition board.
 *
 * Every operation returns a status whose low 8 bits count; 0 is success.
 * The library never throws and never aborts: a failure is a status.
 */
#ifndef ZEBUD_H
#define ZEBUD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEBUD_API __attribute__((visibility("default")))
#else
#define ZEBUD_API
#endif

/* Version codes accepted by zebInit, one per build of the library. */
#define ZEB_VERSION_PORTWISE 0x591 /* libzebud.so */
#define ZEB_VERSION_HALDEN 0x520   /* libzebud52.so */
#define ZEB_VERSION_CALVIEW 0x560  /* libzebud56.so */

/* Board-type codes understood by zebInitBoard. */
#define ZEB_BOARD_MOBREY 12
#define ZEB_BOARD_VARNEL 15
#define ZEB_BOARD_KESTRIN 16
#define ZEB_BOARD_HALDEN 19
#define ZEB_BOARD_PORTS 127 /* generic port access, no board behind it */

/* Status codes (low 8 bits). */
#define ZEB_OK 0
#define ZEB_ERR_VERSION 1     /* zebInit: version code of another build */
#define ZEB_ERR_NOT_OPEN 2    /* zebInit has not succeeded */
#define ZEB_ERR_NO_BOARD 3    /* no board of that type at that base */
#define ZEB_ERR_HANDLE 4      /* handle not open */
#define ZEB_ERR_ARGUMENT 5    /* address, channel or port out of range, null pointer */
#define ZEB_ERR_BACKEND 6     /* backend could not start (file, permissions) */
#define ZEB_ERR_IO 7          /* backend refused a port access */
#define ZEB_ERR_UNSUPPORTED 8 /* operation not available on this backend */
#define ZEB_ERR_BUSY 9        /* called from inside the message handler: nothing done */
#define ZEB_ERR_OVERRUN 10    /* stream: the reader fell behind the buffer, scans lost */

typedef uint16_t BoardHandle;

/* Filled by the caller before zebInitBoard. Only the named fields are ever
 * set by the programs; the rest stays zero. Byte offsets are part of the
 * binary interface. */
#pragma pack(push, 1)
typedef struct BoardConfigBlock {
  uint8_t reserved0[3];
  uint16_t base;      /* offset 3: base I/O address */
  uint8_t mode;       /* offset 5 */
  uint32_t clock;     /* offset 6 */
  uint8_t waitStates; /* offset 10 */
  uint8_t reserved11[21];
} BoardConfigBlock;

/* A/D settings; the programs pass it all zero. */
typedef struct ADSettings {
  uint8_t bytes[16];
} ADSettings;

/* A/D scan: channels lowChannel..highChannel, one sample each, low first. */
typedef struct ADScanRecord {
  uint8_t lowChannel;  /* byte 0 */
  uint8_t highChannel; /* byte 1 */
  uint8_t reserved[14];
} ADScanRecord;
#pragma pack(pop)

/* D/A scan: each channel whose flag is nonzero is set to codes[channel]. */
typedef struct DAScanRecord {
  int32_t enable[16];
  int32_t *codes;
} DAScanRecord;

ZEBUD_API int zebInit(unsigned version);
ZEBUD_API int zebInitBoard(uint8_t type, const BoardConfigBlock *block, BoardHandle *handle);
ZEBUD_API int zebSleep(unsigned milliseconds);
ZEBUD_API int zebInp(uint16_t port, uint8_t *value);
ZEBUD_API int zebOutp(uint16_t port, uint8_t value);
ZEBUD_API int zebGetEEPROM(BoardHandle handle, uint16_t address, uint8_t *value);
ZEBUD_API int zebSetEEPROM(BoardHandle handle, uint16_t address, uint8_t value);
ZEBUD_API int zebADSetSettings(BoardHandle handle, const ADSettings *settings);
ZEBUD_API int zebADScan(BoardHandle handle, const ADScanRecord *scan, int16_t *samples);
ZEBUD_API int zebDIOSetConfig(BoardHandle handle, uint8_t *config);
ZEBUD_API int zebDIOInputByte(BoardHandle handle, uint8_t port, uint8_t *value);
ZEBUD_API int zebDIOOutputByte(BoardHandle handle, uint8_t port, uint8_t value);
ZEBUD_API int zebDAConvertScan(BoardHandle handle, const DAScanRecord *scan);
ZEBUD_API int zebFreeBoard(BoardHandle handle);
ZEBUD_API int zebFree(void);

/* What a data-acquisition board has, for a program that shows only that: a
 * comedi device has the channels, ports and ranges its driver gives it,
 * often fewer than the Halden board's, and a scan or D/A channel beyond them
 * is refused with ZEB_ERR_ARGUMENT.
 * Set size to sizeof(ZebBoardInfo) before the call. The library fills the
 * fields it knows that fit in size bytes and sets size to the bytes it
 * filled: a program built with this record keeps working with a later
 * library whose record is longer, and one built with a later, longer record
 * sees from size which fields this library left alone. A size below that of
 * this first record is ZEB_ERR_ARGUMENT (and the record is left alone); on
 * any other failure the fields after size are 0. See zebGetBoardInfo(3). */
#define ZEB_DIO_PORT0 0x01     /* dioPorts: port 0, the output byte, exists */
#define ZEB_DIO_PORT1 0x02     /* dioPorts: port 1, the input byte, exists */
#define ZEB_INFO_AD_VOLTS 0x01 /* flags: adMin and adMax are the device's range */
#define ZEB_INFO_DA_VOLTS 0x02 /* flags: daMin and daMax are the device's range */
#define ZEB_INFO_STREAMS 0x04  /* flags: zebADStreamStart works on this board */
typedef struct ZebBoardInfo {
  uint32_t size;      /* in: sizeof(ZebBoardInfo); out: the bytes filled */
  uint8_t adChannels; /* zebADScan takes channels 0..adChannels-1; 0: no A/D */
  uint8_t daChannels; /* zebDAConvertScan sets channels 0..daChannels-1; 0: no D/A */
  uint8_t dioPorts;   /* ZEB_DIO_PORT0 | ZEB_DIO_PORT1: the digital ports there are */
  uint8_t flags;      /* ZEB_INFO_AD_VOLTS | ZEB_INFO_DA_VOLTS */
  /* Where the flag says so, the volts of the range in use; else 0 (unknown:
   * keep your own). Sample s is adMin + (s + 32768) * (adMax - adMin) / 65536
   * volts; D/A code c is daMin + c * (daMax - daMin) / 4096 volts. */
  double adMin, adMax;
  double daMin, daMax;
  /* Where ZEB_INFO_STREAMS is set, the fastest stream the device runs: N
   * channels at most min(streamScansPerSecond, streamSamplesPerSecond / N)
   * scans a second; else 0. */
  double streamScansPerSecond;
  double streamSamplesPerSecond;
} ZebBoardInfo;
ZEBUD_API int zebGetBoardInfo(BoardHandle handle, ZebBoardInfo *info);

/* Streaming: scans of channels lowChannel..highChannel taken on the device's
 * own clock, kept in a buffer of the device's until read. One stream a board.
 * Set size to sizeof(ZebStream) (size-versioned as ZebBoardInfo is), the
 * channels, the rate asked for and the buffer's size in scans (0: the
 * device's default). zebADStreamStart starts the clock and writes back the
 * rate the device really runs at (a device's timer rounds) and the buffer it
 * keeps; what the device cannot do is ZEB_ERR_ARGUMENT with one line saying
 * what it can. ZEB_ERR_UNSUPPORTED where the board or backend cannot stream.
 * See zebADStreamStart(3). */
typedef struct ZebStream {
  uint32_t size;          /* in: sizeof(ZebStream); out: the bytes filled */
  uint8_t lowChannel;     /* first channel of a scan */
  uint8_t highChannel;    /* last channel of a scan */
  uint8_t reserved[2];    /* 0 */
  double scansPerSecond;  /* in: the rate asked for; out: the device's rate */
  uint32_t bufferScans;   /* in: buffer asked for, 0 default; out: the buffer kept */
  uint32_t reserved2[7];  /* 0: room to grow */
} ZebStream;
ZEBUD_API int zebADStreamStart(BoardHandle handle, ZebStream *stream);
/* Reads up to maxScans scans, in order, the channels of a scan side by side
 * (samples holds maxScans * channels values), waiting at most timeoutMs for
 * the first; *scansRead says how many (0 at the time-out, with ZEB_OK). No
 * scan is given twice or left out without a word: when the reader fell
 * behind the buffer the read gives the scans before the loss, then
 * ZEB_ERR_OVERRUN once, and the stream is over (zebADStreamLost tells the
 * scans lost; zebADStreamStart starts it again; a read before that is
 * ZEB_ERR_ARGUMENT). A device that goes away ends the stream with its
 * status, told once. */
ZEBUD_API int zebADStreamRead(BoardHandle handle, int16_t *samples, uint32_t maxScans,
                              uint32_t *scansRead, uint32_t timeoutMs);
/* After ZEB_ERR_OVERRUN, the scans the stream lost, or UINT64_MAX where the
 * device cannot tell; 0 before any overrun. */
ZEBUD_API int zebADStreamLost(BoardHandle handle, uint64_t *scans);
/* Stops the device's clock and drops what the buffer holds; ZEB_OK also when
 * no stream runs. zebFreeBoard stops a stream still running. */
ZEBUD_API int zebADStreamStop(BoardHandle handle);

/* The library's messages: one line each, on standard error by default as
 * "zebud: <message>". A program that shows them itself (a panel started from
 * a desktop menu has no terminal) sets a handler, which then receives each
 * message in place of standard error:
 * - message is the text after "zebud: ", without a newline, control bytes and
 *   bytes that are not UTF-8 written as \xNN; it lasts only for the call;
 * - the handler runs on the thread whose library call has the message, before
 *   that call returns, while the library holds its lock: it must return
 *   soon, must not throw, and must call no zeb* function but zebPrintMessage;
 * - context is passed back as it was given.
 * A null handler brings back standard error. The handler stays set across
 * zebFree and zebInit. Returns ZEB_OK. */
typedef void (*ZebMessageHandler)(const char *message, void *context);
ZEBUD_API int zebSetMessageHandler(ZebMessageHandler handler, void *context);
/* Writes "zebud: <message>" and a newline on standard error with one write(2),
 * as the library does without a handler, so that a handler can also keep the
 * usual line. ZEB_ERR_ARGUMENT for a null message. */
ZEBUD_API int zebPrintMessage(const char *message);

#ifdef __cplusplus
}
#endif

#endif /* ZEBUD_H */
