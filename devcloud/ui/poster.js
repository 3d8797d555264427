// Poster frames of videos for the grid, grabbed by the browser itself.
//
// The box makes thumbnails of pictures but never decodes a video: that would
// run a container demuxer and a video decoder over untrusted files inside the
// process that holds the disk key. The browser already has both, sandboxed,
// and plays the file from the same stream the player uses (through the
// service worker, decrypted in the page's workers when the disk has a
// password), so a hidden muted <video> that loads the metadata, seeks a
// little in and hands its frame to a canvas costs a few ranges of the file,
// never the whole of it.

// Containers the browser may play; whether it does is asked per type.
const POSTERED = new Map([['mp4', ['video/mp4']], ['m4v', ['video/mp4']], ['webm', ['video/webm']],
  ['ogv', ['video/ogg']], ['mov', ['video/quicktime', 'video/mp4']]]);

const playable = new Map(); // extension -> whether this browser says it plays it

// Whether the grid tries a poster for this file name: a video container this
// browser says it can play (a QuickTime file is tried when MP4 plays, as most
// hold the same codecs).
export function posterable(name) {
  const i = name.lastIndexOf('.');
  const ext = i > 0 ? name.slice(i + 1).toLowerCase() : '';
  if (!POSTERED.has(ext)) return false;
  if (!playable.has(ext)) {
    const probe = document.createElement('video');
    playable.set(ext, POSTERED.get(ext).some((t) => probe.canPlayType(t) !== ''));
  }
  return playable.get(ext);
}

// The frame at min(1 s, 10 % of the duration) of the video at src as a JPEG
// Blob, scaled down so that its shorter side covers `cover` pixels (never
// up). Rejects when the browser cannot play it, it has no picture, it takes
// longer than timeoutMs, or signal fires; the element lets go of its source
// on every way out.
export async function grabPoster(src, { signal, cover = 256, timeoutMs = 20000 } = {}) {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.preload = 'metadata';
  // In the page, though not seen: a frame is only known to be ready to draw
  // once it has been presented, which a detached element never is.
  video.className = 'poster-grab';
  video.setAttribute('aria-hidden', 'true');
  document.body.append(video);
  const done = new AbortController();
  const stop = () => done.abort(signal?.reason ?? new DOMException('timed out', 'TimeoutError'));
  signal?.addEventListener('abort', stop, { once: true });
  const timer = setTimeout(stop, timeoutMs);
  // Resolves on the element's event `name`; rejects on its error or on stop.
  const next = (name) => new Promise((resolve, reject) => {
    if (done.signal.aborted) return reject(done.signal.reason);
    const on = { once: true, signal: done.signal };
    video.addEventListener(name, resolve, on);
    video.addEventListener('error', () => reject(new Error(`cannot play: ${video.error?.message || video.error?.code}`)), on);
    done.signal.addEventListener('abort', () => reject(done.signal.reason), { once: true });
    return undefined;
  });
  try {
    const meta = next('loadedmetadata');
    video.src = src;
    await meta;
    const { videoWidth: w, videoHeight: h } = video;
    if (!w || !h) throw new Error('no picture');
    const at = Number.isFinite(video.duration) && video.duration > 0 ? Math.min(1, video.duration * 0.1) : 0;
    // "seeked" may come before the frame sought is presented (a black
    // picture with some decoders): the first frame presented from the seek
    // on is awaited too, for a moment at most.
    const presented = video.requestVideoFrameCallback
      ? new Promise((resolve) => video.requestVideoFrameCallback(resolve)) : Promise.resolve();
    const seeked = next('seeked');
    video.currentTime = at;
    await seeked;
    if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) await next('loadeddata');
    await Promise.race([presented, new Promise((resolve) => setTimeout(resolve, 500))]);
    const scale = Math.min(1, cover / Math.min(w, h));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(w * scale));
    canvas.height = Math.max(1, Math.round(h * scale));
    canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.85));
    if (!blob) throw new Error('no frame');
    if (done.signal.aborted) throw done.signal.reason;
    return blob;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
    done.abort();
    video.removeAttribute('src');
    video.load();
    video.remove();
  }
}
