// nwsim/nwsim.h — the simulated NetWare client: the calls the NetWare scanner makes, over fixtures.
//
// No NetWare client exists on this platform and no NetWare server is reachable, so the scanner
// calls this library instead. It offers the client's calls under their own names, with their
// argument order and 32-bit result codes (0 is success; every other code is listed below), and
// answers them from one JSON fixture per server, "<SERVER>.json", in the folder that
// NWSim_SetFixtureFolder (or, when that was never called, the environment setting NWSIM_FIXTURES)
// names. The fixture format is described in nwsim/README.md.
//
// The library depends on nothing of the system: failures are result codes, never exceptions.
// Names pass as C text in the process code page, which is UTF-8 here. Every call that writes a
// name or value into a caller's buffer knows that buffer's size from the call's contract (a name:
// kNWMaxDNBytes; a schema name: kNWMaxSchemaNameBytes; a tree name: kNWMaxTreeNameBytes; a
// string value: the size NWDSComputeAttrValSize answered); a text that does not fit answers
// ERR_INSUFFICIENT_BUFFER and writes nothing, never past the buffer.
//
// Handles are small integers owned by the library; the NWSim_Open* counters let tests check that
// a caller released what it took. Calls may come from several threads; one lock guards the state.
//
// Result codes (the client's own numbers):
//   CODE     NAME                           WHEN
//   0        SUCCESS
//   -301     ERR_NOT_ENOUGH_MEMORY          buffer size outside 1..65536
//   -302     ERR_BAD_KEY                    NWDSGetContext/NWDSSetContext with an unknown key
//   -303     ERR_BAD_CONTEXT                unknown context handle
//   -304     ERR_BUFFER_FULL                a request no longer fits its buffer
//   -307     ERR_BUFFER_EMPTY               reading past the last item of a reply
//   -308     ERR_BAD_VERB                   a buffer used for another operation than it was set up for
//   -319     ERR_INVALID_HANDLE             unknown buffer or iteration handle
//   -601     ERR_NO_SUCH_ENTRY              no object of that name or identifier
//   -603     ERR_NO_SUCH_ATTRIBUTE          the object holds none of the requested attributes;
//                                           an attribute unknown to the schema
//   -625     ERR_TRANSPORT_FAILURE          a context that is not attached to any server
//   -649     ERR_INSUFFICIENT_BUFFER        a name or value longer than the caller's buffer
//   -669     ERR_FAILED_AUTHENTICATION      as the fixture's "auth" says
//   0x8801   INVALID_CONNECTION             unknown connection handle
//   0x8836   INVALID_PARAMETER              a null out-pointer, a bad format or size argument
//   0x8847   SERVER_UNKNOWN                 no fixture for that server (or it does not load)
//   0x8998   VOLUME_DOES_NOT_EXIST          no volume of that name or number
//   0x899B   BAD_DIRECTORY_HANDLE           unknown directory handle
//   0x899C   INVALID_PATH                   a path that names no folder; the end of the trustees
//   0x899D   NO_MORE_DIRECTORY_HANDLES      the handle limit (fixture "limits"."dirHandles") is met
//   0x89BF   INVALID_NAME_SPACE             a name space the volume has not loaded
//   0x89FF   NO_FILES_FOUND                 the end of an entry enumeration
// A fixture fault answers whatever code it names.
#pragma once
#include <cstddef>
#include <cstdint>

using NWCCODE = int32_t;
using NWDSCCODE = int32_t;
using NWCONN_HANDLE = uint32_t;
using NWDSContextHandle = uint32_t;
using NWDIR_HANDLE = uint8_t;

//! A request or reply buffer (NWDSAllocBuf); its layout belongs to the library.
struct NWSim_Buffer;
using Buf_T = NWSim_Buffer;
using pBuf_T = NWSim_Buffer*;

inline constexpr NWCCODE SUCCESSFUL = 0;
inline constexpr NWDSCCODE ERR_NOT_ENOUGH_MEMORY = -301;
inline constexpr NWDSCCODE ERR_BAD_KEY = -302;
inline constexpr NWDSCCODE ERR_BAD_CONTEXT = -303;
inline constexpr NWDSCCODE ERR_BUFFER_FULL = -304;
inline constexpr NWDSCCODE ERR_BUFFER_EMPTY = -307;
inline constexpr NWDSCCODE ERR_BAD_VERB = -308;
inline constexpr NWDSCCODE ERR_INVALID_HANDLE = -319;
inline constexpr NWDSCCODE ERR_NO_SUCH_ENTRY = -601;
inline constexpr NWDSCCODE ERR_NO_SUCH_ATTRIBUTE = -603;
inline constexpr NWDSCCODE ERR_TRANSPORT_FAILURE = -625;
inline constexpr NWDSCCODE ERR_INSUFFICIENT_BUFFER = -649;
inline constexpr NWDSCCODE ERR_FAILED_AUTHENTICATION = -669;
inline constexpr NWCCODE INVALID_CONNECTION = 0x8801;
inline constexpr NWCCODE INVALID_PARAMETER = 0x8836;
inline constexpr NWCCODE SERVER_UNKNOWN = 0x8847;
inline constexpr NWCCODE VOLUME_DOES_NOT_EXIST = 0x8998;
inline constexpr NWCCODE BAD_DIRECTORY_HANDLE = 0x899B;
inline constexpr NWCCODE INVALID_PATH = 0x899C;
inline constexpr NWCCODE NO_MORE_DIRECTORY_HANDLES = 0x899D;
inline constexpr NWCCODE INVALID_NAME_SPACE = 0x89BF;
inline constexpr NWCCODE NO_FILES_FOUND = 0x89FF;

//! The text name of a result code ("SUCCESS", "ERR_NO_SUCH_ENTRY", ...; "UNKNOWN" otherwise).
const char* NWSim_ResultName(int32_t code);

// ---- Sizes and constants of the interface ------------------------------------------------------
inline constexpr int kNWMaxDNBytes = 256;           //!< a name, with its terminating zero
inline constexpr int kNWMaxSchemaNameBytes = 36;    //!< an attribute's schema name, with the zero
inline constexpr int kNWMaxTreeNameBytes = 48;      //!< a tree name (32 characters padded with "_")
inline constexpr int kNWMaxBufferBytes = 65536;     //!< the largest buffer NWDSAllocBuf makes
inline constexpr int kNWTrusteesPerRecord = 20;
inline constexpr int kNWMaxLimitEntries = 102;
inline constexpr int kNWMaxNameBytes = 256;         //!< an entry name, with its terminating zero

// Context keys and flags.
inline constexpr int DCK_FLAGS = 1;
inline constexpr int DCK_NAME_CONTEXT = 3;
inline constexpr int DCK_TREE_NAME = 11;
inline constexpr uint32_t DCV_DEREF_ALIASES = 0x1;
inline constexpr uint32_t DCV_XLATE_STRINGS = 0x2;
inline constexpr uint32_t DCV_TYPELESS_NAMES = 0x4;
inline constexpr uint32_t DCV_CANONICALIZE_NAMES = 0x10;
//! The flags of a new context: typed names until the caller asks for typeless ones.
inline constexpr uint32_t kNWDefaultContextFlags = DCV_DEREF_ALIASES | DCV_XLATE_STRINGS | DCV_CANONICALIZE_NAMES;

// Buffer operations (NWDSInitBuf) and information types.
inline constexpr uint32_t DSV_READ = 3;
inline constexpr uint32_t DSV_READ_ATTR_DEF = 12;
inline constexpr uint32_t DS_ATTRIBUTE_VALUES = 1;
inline constexpr uint32_t DS_ATTR_DEFS = 1;
inline constexpr int32_t NO_MORE_ITERATIONS = -1;

// Attribute syntaxes (the directory's published numbers) and definition flags.
inline constexpr uint32_t SYN_DIST_NAME = 1;
inline constexpr uint32_t SYN_CE_STRING = 2;
inline constexpr uint32_t SYN_CI_STRING = 3;
inline constexpr uint32_t SYN_PR_STRING = 4;
inline constexpr uint32_t SYN_NU_STRING = 5;
inline constexpr uint32_t SYN_BOOLEAN = 7;
inline constexpr uint32_t SYN_INTEGER = 8;
inline constexpr uint32_t SYN_TEL_NUMBER = 10;
inline constexpr uint32_t SYN_OBJECT_ACL = 17;
inline constexpr uint32_t SYN_CLASS_NAME = 20;
inline constexpr uint32_t SYN_COUNTER = 22;
inline constexpr uint32_t SYN_TIME = 24;
inline constexpr uint32_t DS_SINGLE_VALUED_ATTR = 0x1;

// Search attributes of NWScanNSEntryInfo.
inline constexpr uint16_t FA_HIDDEN = 0x02;
inline constexpr uint16_t FA_SYSTEM = 0x04;
inline constexpr uint16_t FA_DIRECTORY = 0x10;
// Entry attribute bits the library itself looks at.
inline constexpr uint32_t A_HIDDEN = 0x02;
inline constexpr uint32_t A_SYSTEM = 0x04;
inline constexpr uint32_t A_DIRECTORY = 0x10;

inline constexpr uint8_t NW_NS_DOS = 0;
inline constexpr uint8_t NW_NS_LONG = 4;

// ---- Records -------------------------------------------------------------------------------------
//! An attribute definition (NWDSGetAttrDef).
struct Attr_Info_T {
  uint32_t attrFlags;     //!< DS_SINGLE_VALUED_ATTR, ...
  uint32_t attrSyntaxID;  //!< SYN_*
  uint32_t attrLower;     //!< lower and upper bounds (0: none)
  uint32_t attrUpper;
};

//! An access-control entry value (SYN_OBJECT_ACL). The two names point into the caller's value
//! buffer, behind the record; record and names together must fit kNWMaxDNBytes.
struct Object_ACL_T {
  char* protectedAttrName;
  char* subjectName;
  uint32_t privileges;
};

//! A volume's extended information (NWGetExtendedVolumeInfo); every field is unsigned 32-bit.
struct NWVolExtendedInfo {
  uint32_t volType;
  uint32_t statusFlag;                 //!< bit 0 sub-allocation, 1 compression, 2 migration, 3 auditing, 4 read-only
  uint32_t sectorSize;
  uint32_t sectorsPerCluster;
  uint32_t volSizeInClusters;
  uint32_t freedClusters;
  uint32_t subAllocFreeableClusters;
  uint32_t freeableLimboSectors;
  uint32_t nonFreeableLimboSectors;
  uint32_t nonFreeableAvailableSubAllocSectors;
  uint32_t notUsableSubAllocSectors;
  uint32_t subAllocClusters;
  uint32_t dataStreamsCount;
  uint32_t limboDataStreamsCount;
  uint32_t oldestDeletedFileAgeInTicks;
  uint32_t compressedDataStreamsCount;
  uint32_t compressedLimboDataStreamsCount;
  uint32_t unCompressableDataStreamsCount;
  uint32_t preCompressedSectors;
  uint32_t compressedSectors;
  uint32_t migratedFiles;
  uint32_t migratedSectors;
  uint32_t clustersUsedByFAT;
  uint32_t clustersUsedByDirectories;
  uint32_t clustersUsedByExtendedDirectories;
  uint32_t totalDirectoryEntries;
  uint32_t unUsedDirectoryEntries;
  uint32_t totalExtendedDirectoryExtants;
  uint32_t unUsedExtendedDirectoryExtants;
  uint32_t extendedAttributesDefined;
  uint32_t extendedAttributeExtantsUsed;
  uint32_t directoryServicesObjectID;
  uint32_t volLastModifiedDateAndTime;
};

//! Where an entry enumeration stands. A new enumeration starts with `sequence` = 0xFFFFFFFF.
struct SEARCH_SEQUENCE {
  uint32_t volume;     //!< filled by the library
  uint32_t directory;  //!< filled by the library
  uint32_t sequence;   //!< the position in the folder's list; 0xFFFFFFFF before the first entry
};

//! One directory entry (NWScanNSEntryInfo). A stamp packs a DOS time (low 16 bits) and a DOS
//! date (high 16 bits); 0 is "never".
struct NW_ENTRY_INFO {
  uint32_t spaceAlloc;           //!< allocated space in bytes
  uint32_t attributes;           //!< A_* bits
  uint32_t flags;
  uint32_t dataStreamSize;       //!< bytes
  uint32_t totalStreamSize;
  uint32_t numberOfStreams;
  uint32_t creationDateAndTime;
  uint32_t creatorID;
  uint32_t modifyDateAndTime;
  uint32_t modifierID;
  uint16_t lastAccessDate;       //!< DOS date, 0 never
  uint16_t reserved;
  uint32_t archiveDateAndTime;
  uint32_t archiverID;
  uint16_t inheritedRightsMask;
  uint16_t reserved2;
  uint32_t dirEntNum;
  uint32_t DosDirNum;
  uint32_t volNumber;
  uint32_t EADataSize;
  uint32_t EAKeyCount;
  uint32_t EAKeySize;
  uint32_t NSCreator;            //!< the name space that created the entry
  uint8_t nameLength;            //!< bytes of entryName (without a zero)
  char entryName[kNWMaxNameBytes];  //!< not terminated beyond nameLength; the caller terminates
};

struct TRUSTEE_INFO {
  uint32_t objectID;  //!< 0: the slot is empty
  uint16_t objectRights;
};

//! One reply of NWIntScanForTrustees: up to 20 trustees.
struct NWET_INFO {
  char entryName[kNWMaxNameBytes];
  uint32_t creationDateAndTime;
  uint32_t creatorID;
  uint16_t sequenceNumber;
  TRUSTEE_INFO trusteeList[kNWTrusteesPerRecord];
};

struct NW_LIMIT_ENTRY {
  uint32_t level;    //!< 0 the directory itself, 1 its parent, ...
  uint32_t max;      //!< the limit in 4 KiB blocks
  uint32_t current;  //!< blocks in use
};

//! The space limits of a directory (NWGetDirSpaceLimitList2): 1228 bytes.
struct NW_LIMIT_LIST {
  uint8_t numEntries;
  NW_LIMIT_ENTRY list[kNWMaxLimitEntries];
};
static_assert(sizeof(NW_LIMIT_LIST) == 1228, "the limit list is the client's 1228-byte record");

struct NW_DATE {
  uint8_t day;
  uint8_t month;
  uint16_t year;
};

struct NW_TIME {
  uint8_t seconds;
  uint8_t minutes;
  uint8_t hours;
};

// ---- Connections (CLXWIN32) -------------------------------------------------------------------
//! Opens a connection to the server of that name (its fixture is loaded now). The other
//! arguments are taken as the scanner passes them: startConnHandle 0, nameFormat 2, openState 1,
//! tranType 0x8000.
NWCCODE NWCCOpenConnByName(NWCONN_HANDLE startConnHandle, const char* name, uint32_t nameFormat,
                           uint32_t openState, uint32_t tranType, NWCONN_HANDLE* conn);
NWCCODE NWCCCloseConn(NWCONN_HANDLE conn);

// ---- Directory services (NETWIN32) ------------------------------------------------------------
NWDSCCODE NWDSCreateContextHandle(NWDSContextHandle* ctx);
NWDSCCODE NWDSFreeContext(NWDSContextHandle ctx);
//! key 1: uint32 flags; 3: the name context (kNWMaxDNBytes); 11: the tree name (kNWMaxTreeNameBytes).
NWDSCCODE NWDSGetContext(NWDSContextHandle ctx, int key, void* value);
//! key 1: a uint32 pointer; 3 and 11: a text. Setting the tree name attaches the context to the
//! server of a loaded fixture with that tree (trailing "_" ignored on both sides).
NWDSCCODE NWDSSetContext(NWDSContextHandle ctx, int key, const void* value);
//! 1 when the server is a directory server (its tree name, padded as the fixture gives it, in
//! treeName, kNWMaxTreeNameBytes), 0 otherwise or for an unknown connection.
uint16_t NWIsDSServer(NWCONN_HANDLE conn, char* treeName);
//! Attaches the context to the connection's server; the fixture's "auth" is the answer.
NWDSCCODE NWDSAuthenticateConn(NWDSContextHandle ctx, NWCONN_HANDLE conn);
NWDSCCODE NWDSGetServerDN(NWDSContextHandle ctx, NWCONN_HANDLE conn, char* serverDN);
//! Full name of a name relative to the context's name context; `out` may equal `name`.
NWDSCCODE NWDSCanonicalizeName(NWDSContextHandle ctx, const char* name, char* out);
//! The shortest form of a full name relative to the name context; `out` may equal `name`.
NWDSCCODE NWDSAbbreviateName(NWDSContextHandle ctx, const char* name, char* out);
NWDSCCODE NWDSAllocBuf(uint32_t size, pBuf_T* buffer);
NWDSCCODE NWDSFreeBuf(pBuf_T buffer);
NWDSCCODE NWDSInitBuf(NWDSContextHandle ctx, uint32_t operation, pBuf_T buffer);
NWDSCCODE NWDSPutAttrName(NWDSContextHandle ctx, pBuf_T buffer, const char* attrName);
//! Reads the requested attributes' values of an object into `reply`. `*iterationHandle` is -1 on
//! the first call; when the values do not fit one reply it comes back as a handle for the next
//! call, and -1 with the last reply.
NWDSCCODE NWDSRead(NWDSContextHandle ctx, const char* object, uint32_t infoType, uint8_t allAttrs,
                   pBuf_T attrNames, int32_t* iterationHandle, pBuf_T objectInfo);
NWDSCCODE NWDSGetAttrCount(NWDSContextHandle ctx, pBuf_T buffer, uint32_t* count);
//! The next attribute of a reply: its name (kNWMaxDNBytes), value count and syntax.
NWDSCCODE NWDSGetAttrName(NWDSContextHandle ctx, pBuf_T buffer, char* attrName, uint32_t* valueCount,
                          uint32_t* syntaxID);
//! Bytes the next value needs (for text: its length with the zero).
NWDSCCODE NWDSComputeAttrValSize(NWDSContextHandle ctx, pBuf_T buffer, uint32_t syntaxID, uint32_t* size);
//! The next value: names and ACL entries into kNWMaxDNBytes, strings into the computed size,
//! Boolean, integer, counter and time as a 32-bit integer.
NWDSCCODE NWDSGetAttrVal(NWDSContextHandle ctx, pBuf_T buffer, uint32_t syntaxID, void* value);
NWDSCCODE NWDSReadAttrDef(NWDSContextHandle ctx, uint32_t infoType, uint8_t allAttrs, pBuf_T attrNames,
                          int32_t* iterationHandle, pBuf_T attrDefs);
//! The next definition of a reply: the schema name (kNWMaxSchemaNameBytes) and its record.
NWDSCCODE NWDSGetAttrDef(NWDSContextHandle ctx, pBuf_T buffer, char* attrName, Attr_Info_T* attrInfo);
//! The full name of the object with that identifier (kNWMaxDNBytes).
NWDSCCODE NWDSMapIDToName(NWDSContextHandle ctx, NWCONN_HANDLE conn, uint32_t objectID, char* object);

// ---- Volumes and files (CALWIN32) -------------------------------------------------------------
NWCCODE NWGetVolumeNumber(NWCONN_HANDLE conn, const char* volName, uint16_t* volNum);
NWCCODE NWGetExtendedVolumeInfo(NWCONN_HANDLE conn, uint16_t volNum, NWVolExtendedInfo* info);
//! The loaded name spaces; more than maxListLen answers INVALID_PARAMETER.
NWCCODE NWGetNSLoadedList(NWCONN_HANDLE conn, uint8_t volNum, uint8_t maxListLen, uint8_t* list,
                          uint8_t* actualListLen);
//! A handle on the folder `path` below `dirHandle` (0: `path` is "VOLUME:" or "VOLUME:dir/dir",
//! either separator). Names are matched in `nameSpace` (long names for 4, DOS names for 0).
NWCCODE NWAllocTempNSDirHandle2(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, const char* path,
                                uint8_t nameSpace, NWDIR_HANDLE* newDirHandle, uint8_t newNameSpace);
//! The next entry of the folder: files without FA_DIRECTORY in searchAttr, folders with it;
//! hidden and system entries only when FA_HIDDEN / FA_SYSTEM are set. Only the pattern "*".
NWCCODE NWScanNSEntryInfo(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, uint8_t nameSpace, uint16_t searchAttr,
                          SEARCH_SEQUENCE* sequence, const char* pattern, uint32_t retInfoMask,
                          NW_ENTRY_INFO* entryInfo);
NWCCODE NWDeallocateDirectoryHandle(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle);
//! The next 20 trustees of the folder; `*iterHandle` 0 first, advanced by the library; the end
//! answers INVALID_PATH.
NWCCODE NWIntScanForTrustees(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, const char* path, uint32_t* iterHandle,
                             uint16_t* numOfEntries, NWET_INFO* entryTrusteeInfo, uint32_t augmentFlag);
NWCCODE NWGetDirSpaceLimitList2(NWCONN_HANDLE conn, NWDIR_HANDLE dirHandle, NW_LIMIT_LIST* limits);
//! DOS packing: time = hours << 11 | minutes << 5 | seconds / 2; date = (year - 1980) << 9 |
//! month << 5 | day. `dateTime` holds the time in its low and the date in its high 16 bits.
void NWUnpackDateTime(uint32_t dateTime, NW_DATE* date, NW_TIME* time);
void NWUnpackDate(uint16_t date, NW_DATE* out);

// ---- The workstation, listings and loaded modules (the remote scanner's calls) -----------------
// Fixture keys of their own: "trees" (the tree names a scan through this server's connection
// finds, in order) and "nlms" ([{"number", "file", "name", "text", "version": [major, minor,
// revision]}], the loaded modules). The primary connection and the drive map belong to the
// workstation, not to a server: NWSim_SetPrimaryServer and NWSim_MapDrive set them. Calls that
// reach no server take their injected results from NWSim_InjectResult.
inline constexpr int kNWMaxVolumeNameBytes = 17;   //!< 16 characters and the zero
inline constexpr int kNWMaxNLMNameBytes = 256;     //!< file name, name and text of a module
inline constexpr int kNWMaxNLMBatch = 128;         //!< module numbers per NWGetNLMLoadedList reply
inline constexpr int kNWMaxDrivePathBytes = 512;   //!< NWGetDriveStatus root path
inline constexpr uint32_t DSV_LIST = 5;            //!< a reply of the two listing calls
inline constexpr NWCCODE NO_MORE_TREES = 0x89FC;

struct NWFSE_NLM_LOADED_LIST {
  uint32_t numberNLMsLoaded;  //!< all modules loaded on the server
  uint32_t NLMsInList;        //!< numbers in this reply (at most 128)
  uint32_t NLMNums[kNWMaxNLMBatch];
};

struct NWFSE_NLM_INFO {
  uint32_t identificationNumber;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t revision;
};

//! The reference of the workstation's primary connection (INVALID_CONNECTION without one).
NWCCODE NWCCGetPrimConnRef(uint32_t* connRef);
//! Opens a connection by reference; openState is taken as the caller passes it (1).
NWCCODE NWCCOpenConnByRef(uint32_t connRef, uint32_t openState, uint32_t reserved, NWCONN_HANDLE* conn);
//! The containers directly below `object` (relative to the name context), into `subordinates`.
//! `*iterationHandle` -1 first; -1 back with the last reply. No subordinate containers:
//! ERR_NO_SUCH_ENTRY. The context must be attached to a server (set tree or authenticate).
NWDSCCODE NWDSListContainers(NWDSContextHandle ctx, const char* object, int32_t* iterationHandle, pBuf_T subordinates);
//! The objects of `className` directly below `object` ("" : the name context) whose leaf
//! matches `subordinateName` ("*" or an exact name).
NWDSCCODE NWDSListByClassAndName(NWDSContextHandle ctx, const char* object, const char* className,
                                 const char* subordinateName, int32_t* iterationHandle, pBuf_T subordinates);
NWDSCCODE NWDSGetObjectCount(NWDSContextHandle ctx, pBuf_T buffer, uint32_t* count);
//! The next name of a listing reply (kNWMaxDNBytes); attrCount and objectInfo may be null.
NWDSCCODE NWDSGetObjectName(NWDSContextHandle ctx, pBuf_T buffer, char* objectName, uint32_t* attrCount,
                            void* objectInfo);
//! The tree after `*scanIndex` (-1 first) that matches `scanFilter` ("*"); NO_MORE_TREES after
//! the last. treeName: kNWMaxTreeNameBytes.
NWDSCCODE NWDSScanForAvailableTrees(NWDSContextHandle ctx, NWCONN_HANDLE conn, const char* scanFilter,
                                    int32_t* scanIndex, char* treeName);
//! 0 when a fixture folder is configured; its injected result otherwise.
NWCCODE NWCallsInit(void* in, void* out);
//! The name of volume `volNum` (kNWMaxVolumeNameBytes); VOLUME_DOES_NOT_EXIST for a free number.
NWCCODE NWGetVolumeName(NWCONN_HANDLE conn, uint16_t volNum, char* volName);
//! Drive 1..26 ("A".."Z"): its root path ("SERVER\VOLUME:" and the mapped folder) into
//! rootPath (kNWMaxDrivePathBytes); an unmapped drive answers INVALID_PATH. The other outputs
//! may be null.
NWCCODE NWGetDriveStatus(uint16_t driveNum, uint16_t pathFormat, uint16_t* status, NWCONN_HANDLE* conn,
                         char* rootPath, char* relPath, char* fullPath);
NWCCODE NWSMLoadNLM(NWCONN_HANDLE conn, const char* loadCommand);
NWCCODE NWSMUnloadNLM(NWCONN_HANDLE conn, const char* nlmName);
//! Up to 128 loaded module numbers from position `startNum` of the server's list.
NWCCODE NWGetNLMLoadedList(NWCONN_HANDLE conn, uint32_t startNum, NWFSE_NLM_LOADED_LIST* list);
//! A loaded module's file name, name and text (each kNWMaxNLMNameBytes; null: not wanted).
NWCCODE NWGetNLMInfo(NWCONN_HANDLE conn, uint32_t nlmNum, char* fileName, char* nlmName, char* text,
                     NWFSE_NLM_INFO* info);

//! The server whose connection is the primary one ("" or null: none). Until it is called (and
//! again after NWSim_ResetWorkstation) the environment setting NWSIM_PRIMARY names it.
void NWSim_SetPrimaryServer(const char* server);
//! Maps drive 1..26 to a root path ("FS1\\SYS:"); null or "" unmaps it.
void NWSim_MapDrive(int drive, const char* rootPath);
//! The next `times` calls of `call` (-1: every call) answer `result`, whatever server they reach.
void NWSim_InjectResult(const char* call, int32_t result, int times);
//! Whether a fixture folder is configured and exists (the client is "installed").
int NWSim_ClientPresent();
//! Whether `root` ("SERVER\\VOLUME:..." or "SERVER/VOLUME:...") names a volume of a fixture.
int NWSim_IsVolumeRoot(const char* root);
//! NWSim_Reset for the state above (NWSim_Reset calls it too).
void NWSim_ResetWorkstation();

// ---- The simulation's own controls (tests and set-up) -----------------------------------------
//! Folder of the "<SERVER>.json" fixtures; the empty text returns to NWSIM_FIXTURES.
void NWSim_SetFixtureFolder(const char* folder);
//! Closes every handle, forgets loaded fixtures and fault counts.
void NWSim_Reset();
//! Loads a fixture file by itself (a check for tools and tests): 0 or SERVER_UNKNOWN, the reason
//! (file and JSON path) in NWSim_LastError.
int32_t NWSim_CheckFixture(const char* path);
//! The same over a fixture's text (`size` bytes), named "<text>" in the reason.
int32_t NWSim_CheckFixtureText(const char* text, size_t size);
//! Why the last fixture failed to load ("" when none failed).
const char* NWSim_LastError();
int NWSim_OpenConnections();
int NWSim_OpenContexts();
int NWSim_OpenBuffers();
int NWSim_OpenDirHandles();
//! Read iterations still held (a reader that stopped before the last reply).
int NWSim_OpenIterations();
//! How often a fixture fault of that call has fired since the last reset.
int NWSim_FaultHits(const char* call);
//! How often a call was made since the last reset.
int NWSim_CallCount(const char* call);

// ---- Volumes the client declares (the platform's volume queries) ------------------------------
//! Whether `path` lies on a volume of the simulated client: "\\SERVER\VOLUME" (or below it,
//! "\" or "/" separating) of a server that has a fixture with that volume, or a local folder at
//! or below a volume's "mapped" folder of any fixture in the fixture folder. Fills `server` and
//! `volume` (each kNWMaxDNBytes, may be null) and answers 1; 0 otherwise, and always when no
//! fixture folder is named (NWSim_SetFixtureFolder or NWSIM_FIXTURES). At most
//! kNWSimMaxFixtureFiles fixtures are looked at for a local path.
int NWSim_DeclaredVolume(const char* path, char* server, char* volume);
inline constexpr int kNWSimMaxFixtureFiles = 256;
