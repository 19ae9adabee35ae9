/* The configuration of a 64-bit Windows build of CPython 3.11, as far as the
   public headers need it to compile an extension module against
   python311.dll: the platform, the sizes of the C types on Win64 (LLP64:
   long stays 32 bits) and the linkage of the interpreter's API, which is
   imported from the DLL. Used only by the cross-build check, with the
   machine's own 3.11 headers for everything else. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64)
#error "this configuration is for 64-bit Windows targets only"
#endif

#define MS_WINDOWS
#define MS_WIN32 /* every Windows build of CPython, 64-bit ones too */
#define MS_WIN64
#define MS_COREDLL 1
#define NT_THREADS
#define WITH_THREAD

/* The API lives in python311.dll: its functions and data are imported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF__BOOL 1
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define HAVE_LONG_LONG 1

#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1

#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1

#endif /* Py_CONFIG_H */
