// Helpers of the library panels: module presets per module, downloads of exported files,
// and the feed's marks.

import type { ExportedFile, FeedItem, ModulePresetEntry } from '@korvel/bridge';

/** The module presets a node of `module` can take, by folder and then by name. */
export function modulePresetsOf(entries: ModulePresetEntry[], module: string): ModulePresetEntry[] {
  return entries
    .filter((e) => e.preset.module === module)
    .sort((a, b) => folderOf(a.path).localeCompare(folderOf(b.path)) || a.preset.name.localeCompare(b.preset.name));
}

/** The folder of a module preset inside its module's folder; empty at the top. */
export function folderOf(path: string): string {
  const parts = path.split('/');
  // [presets/]modules/<module id>/[folder/]file: what follows the module id
  const modules = parts.indexOf('modules');
  const start = modules >= 0 ? modules + 2 : 1;
  return parts.length > start + 1 ? parts.slice(start, -1).join('/') : '';
}

export function bytesOf(base64: string): Uint8Array<ArrayBuffer> {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Offers an exported file as a download from the page. */
export function download(file: Pick<ExportedFile, 'name' | 'data'>): void {
  const url = URL.createObjectURL(new Blob([bytesOf(file.data)], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = file.name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

export type FeedMark = 'update' | 'installed' | null;

export function feedMark(item: FeedItem): FeedMark {
  if (item.installed === null) return null;
  return item.update ? 'update' : 'installed';
}

export function sizeOf(bytes: number): string {
  return bytes < 1024 * 1024 ? `${Math.max(1, Math.round(bytes / 1024))} KB` : `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
