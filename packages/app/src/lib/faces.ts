// Module faces come from the content folders under "/content/". A face that is missing or
// not understood leaves the plain card; each face is fetched once per load.

export interface Face {
  color?: string;
  image?: string;
}

const cache = new Map<string, Promise<Face | null>>();

function folderOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash + 1);
}

export function loadFace(face: string): Promise<Face | null> {
  if (!face) return Promise.resolve(null);
  let pending = cache.get(face);
  if (!pending) {
    pending = fetch(`/content/${face}`)
      .then((response) => (response.ok ? response.json() : null))
      .then((json: unknown): Face | null => {
        if (typeof json !== 'object' || json === null) return null;
        const f = json as Record<string, unknown>;
        const color = typeof f.color === 'string' ? f.color : typeof f.colour === 'string' ? f.colour : undefined;
        const image = typeof f.image === 'string' ? `/content/${folderOf(face)}${f.image}` : undefined;
        return color || image ? { ...(color ? { color } : {}), ...(image ? { image } : {}) } : null;
      })
      .catch(() => null);
    cache.set(face, pending);
  }
  return pending;
}

/** A file's bytes as standard base64 text. */
export async function base64Of(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
