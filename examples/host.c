/* A host application in C, using only the installed kestravon.h: lists an archive, extracts
 * it on a worker thread with progress (once cancelled from the main thread, then to the end),
 * packs the result into an encrypted 7z and reads one member of that back into memory.
 *
 *   example_host_c ARCHIVE WORKDIR
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestravon/kestravon.h>

/* What the worker and the main thread share about one extraction. */
struct job {
    const char *archive;
    const char *dest;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int reported;      /* the worker has seen its first progress report */
    int cancel;        /* the main thread asks the worker to stop */
    int wait_for_main; /* the first report waits until the main thread has decided */
    kestravon_code result;
    kestravon_error error;
    uint64_t last_bytes;
};

static int on_progress(const kestravon_progress *p, void *user) {
    struct job *job = user;
    int go_on;
    pthread_mutex_lock(&job->lock);
    job->last_bytes = p->bytes_done;
    if (!job->reported) {
        job->reported = 1;
        pthread_cond_broadcast(&job->changed);
        while (job->wait_for_main && !job->cancel) pthread_cond_wait(&job->changed, &job->lock);
    }
    go_on = !job->cancel;
    pthread_mutex_unlock(&job->lock);
    return go_on;
}

static void *extract_worker(void *arg) {
    struct job *job = arg;
    kestravon_extract_options options;
    memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    options.on_conflict = KESTRAVON_CONFLICT_OVERWRITE;
    options.progress = on_progress;
    options.progress_user = job;
    job->result = kestravon_extract(job->archive, job->dest, &options, NULL, &job->error);
    return NULL;
}

/* Runs one extraction on a worker thread; with `cancel` set the main thread cancels it as soon
 * as it has reported. */
static kestravon_code run_extraction(const char *archive, const char *dest, int cancel) {
    struct job job;
    pthread_t worker;
    kestravon_error init = KESTRAVON_ERROR_INIT;
    memset(&job, 0, sizeof job);
    job.archive = archive;
    job.dest = dest;
    job.error = init;
    job.wait_for_main = cancel;
    pthread_mutex_init(&job.lock, NULL);
    pthread_cond_init(&job.changed, NULL);
    if (pthread_create(&worker, NULL, extract_worker, &job) != 0) return KESTRAVON_E_OTHER;
    if (cancel) {
        pthread_mutex_lock(&job.lock);
        while (!job.reported) pthread_cond_wait(&job.changed, &job.lock);
        job.cancel = 1;
        pthread_cond_broadcast(&job.changed);
        pthread_mutex_unlock(&job.lock);
    }
    pthread_join(worker, NULL);
    if (job.result == KESTRAVON_OK)
        printf("extracted (%llu bytes)\n", (unsigned long long)job.last_bytes);
    else
        printf("extraction stopped: %s%s\n", job.error.message ? job.error.message : "?",
               job.error.cancelled ? " (cancelled)" : "");
    kestravon_error_clear(&job.error);
    pthread_cond_destroy(&job.changed);
    pthread_mutex_destroy(&job.lock);
    return job.result;
}

static int print_entry(const kestravon_entry *e, void *user) {
    (void)user;
    printf("%s %10llu %s\n", e->is_dir ? "d" : "f", (unsigned long long)e->size, e->name);
    return 1;
}

static int fail(const char *what, kestravon_error *error) {
    fprintf(stderr, "%s: %s (%s)\n", what, error->message ? error->message : "?", kestravon_kind_name(error->kind));
    kestravon_error_clear(error);
    return 1;
}

int main(int argc, char **argv) {
    kestravon_error error = KESTRAVON_ERROR_INIT;
    char dest[4096], packed[4096];
    const char *inputs[1];
    kestravon_create_options create;
    kestravon_read_options read;
    void *data = NULL;
    size_t size = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: example_host_c ARCHIVE WORKDIR\n");
        return 2;
    }
    if (strcmp(kestravon_version(), KESTRAVON_VERSION_STRING) != 0) {
        fprintf(stderr, "library %s, headers %s\n", kestravon_version(), KESTRAVON_VERSION_STRING);
        return 1;
    }
    printf("kestravon %s\n", kestravon_version());
    snprintf(dest, sizeof dest, "%s/extracted", argv[2]);
    snprintf(packed, sizeof packed, "%s/packed.7z", argv[2]);

    if (kestravon_list(argv[1], NULL, print_entry, NULL, &error) != KESTRAVON_OK) return fail("list", &error);

    if (run_extraction(argv[1], dest, 1) != KESTRAVON_E_CANCELLED) {
        fprintf(stderr, "the cancelled extraction did not say so\n");
        return 1;
    }
    if (run_extraction(argv[1], dest, 0) != KESTRAVON_OK) return 1;

    memset(&create, 0, sizeof create);
    create.struct_size = sizeof create;
    create.format = KESTRAVON_FORMAT_7Z;
    create.preset = KESTRAVON_PRESET_FAST;
    create.password = "example password";
    create.encrypt_names = 1;
    inputs[0] = dest;
    if (kestravon_create(inputs, 1, packed, &create, &error) != KESTRAVON_OK) return fail("create", &error);
    printf("created an encrypted 7z\n");

    memset(&read, 0, sizeof read);
    read.struct_size = sizeof read;
    read.password = "example password";
    if (kestravon_read_member(packed, "extracted/Kestravon sample/src/hello.c", 1 << 20, &read, &data, &size,
                              &error) != KESTRAVON_OK)
        return fail("read", &error);
    printf("read hello.c into memory: %zu bytes\n", size);
    kestravon_free(data);
    return 0;
}
