/* Kestravon core library: the C entry points used by the preview extension. */
#ifndef KESTRAVON_H
#define KESTRAVON_H

#if defined(_WIN32)
#define KESTRAVON_EXPORT __declspec(dllexport)
#else
#define KESTRAVON_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Lists the archive at `path` (NUL-terminated UTF-8, never null) and returns a
 * newly allocated NUL-terminated HTML page describing it. Never returns null;
 * every failure becomes a page of its own. Release with kestravon_preview_free. */
KESTRAVON_EXPORT char *kestravon_preview(const char *path);

/* Releases a page returned by kestravon_preview. Null is accepted. */
KESTRAVON_EXPORT void kestravon_preview_free(char *page);

#ifdef __cplusplus
}
#endif

#endif /* KESTRAVON_H */
