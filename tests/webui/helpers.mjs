// Whole-file transfers over HTTP for the tests: the page itself always
// streams through a transport.
import {
  archiveFolder, downloadTo, httpDownloadTransport, httpUploadTransport, uploadTo,
} from '../../devcloud/ui/transfer.js';

// Downloads a file whole into memory as a Blob.
export async function downloadFile(api, path, options = {}) {
  const parts = [];
  await downloadTo(httpDownloadTransport(api), path, () => new WritableStream({ write(c) { parts.push(c); } }), options);
  return new Blob(parts);
}

// Uploads bytes over HTTP; see uploadTo.
export function uploadFile(api, path, source, options = {}) {
  return uploadTo(httpUploadTransport(api), path, source, options);
}

// Zips a folder and downloads the zip into memory: { name, blob }.
export async function downloadFolderArchive(api, folderPath, options = {}) {
  const { name, path } = await archiveFolder(api, folderPath, options);
  return { name, blob: await downloadFile(api, path, options) };
}
