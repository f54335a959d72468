// SPDX-License-Identifier: BSD-3-Clause
// TOLM in WebAssembly: decode and encode TLM files in a page, a Web Worker or Node.

/** What kind of failure a TolmError reports. */
export type TolmErrorCode =
  | 'invalid_argument'
  | 'unsupported'
  | 'corrupt_data'
  | 'out_of_memory'
  | 'io_error'
  | 'cancelled'
  | 'limit_exceeded'
  | 'internal';

/** Every failure of the package: the library's message and its code. */
export class TolmError extends Error {
  readonly name: 'TolmError';
  readonly code: TolmErrorCode;
  constructor(message: string, code: TolmErrorCode);
}

/** Bytes of a file: a Uint8Array, an ArrayBuffer or any view of one. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** RGBA pixels, rows top first and packed: the layout of ImageData. */
export interface RgbaImage {
  width: number;
  height: number;
  data: Uint8ClampedArray | Uint8Array;
}

export interface DecodedImage {
  /** The true size a keepSize encode kept, else the coded size. */
  width: number;
  height: number;
  /** width x height x 4 bytes; alpha is the file's, 255 for a file without alpha. */
  data: Uint8ClampedArray;
  /** Whether some pixel is not fully opaque: the file carries alpha. */
  hasAlpha: boolean;
  /** Present for a file with an extension block: what it carries. */
  icc?: Uint8Array | null;
  exif?: Uint8Array | null;
  xmp?: Uint8Array | null;
  grey?: boolean;
  codedWidth?: number;
  codedHeight?: number;
}

/** One chunk of a file's extension block. */
export interface ChunkInfo {
  type: string;
  offset: number;
  length: number;
  /** Whole, its CRC matching; a chunk that is not is left out. */
  intact: boolean;
  known: boolean;
}

/** What a file's extension block holds. */
export interface FileMetadata {
  width: number;
  height: number;
  codedWidth: number;
  codedHeight: number;
  trueSize: boolean;
  grey: boolean;
  /** The file has an extension block. */
  extension: boolean;
  icc: Uint8Array | null;
  /** From its TIFF header on. */
  exif: Uint8Array | null;
  xmp: Uint8Array | null;
  chunks: ChunkInfo[];
  /** What was wrong with the block, one line each. */
  damage: string[];
}

export interface CallOptions {
  /**
   * Stops the call: it throws (or its promise rejects with) the signal's reason, having released
   * everything it took. On the calling thread an encode sees an abort at its next progress report;
   * in a pool, a waiting call leaves the queue and a running one ends with its worker, which is replaced.
   */
  signal?: AbortSignal;
}

export interface LimitOptions extends CallOptions {
  /** Images of more pixels are refused from the header ('limit_exceeded'); 0: no limit. Default 2^28. */
  maxPixels?: number;
}

export interface DecodeOptions extends LimitOptions {
  /** Smooths the block edges of luminance, as `TOLM d --deblock`: a better picture at low rates, not the exact decode. */
  deblock?: boolean;
}

export interface EncodeOptions extends LimitOptions {
  /** The rate-distortion encoder at this quality, 0 (smallest) to 100 (best); as -Qn. */
  quality?: number;
  /** With quality only: the effort, 1 (fastest) to 9 (smallest files), default 5; as -En. */
  effort?: number;
  /** The standard encoder at level 0 (best quality) to 4 (smallest); as -Vn. */
  level?: number;
  /** The standard encoder's smoothness threshold; as -Wn. */
  threshold?: number;
  /** The rate-distortion encoder at the quality of the best file of at most this many bytes, searched in at most 8 encodes; as --size. */
  targetSize?: number;
  /** As targetSize, in bits per pixel; as --bpp. */
  targetBpp?: number;
  /** The rate-distortion encoder at the quality of the smallest file of at least this PSNR-Y in dB; as --target-psnr. */
  targetPsnr?: number;
  /** With a target that cannot be met: throw (code 'unsupported') rather than give the nearest file; as --strict. */
  strict?: boolean;
  /** The standard encoder's search: 'fast' as -F, 'thorough' as -M. */
  search?: 'standard' | 'fast' | 'thorough';
  /** Colour-difference planes keep their full vertical resolution; as -R. */
  restrain?: boolean;
  /**
   * Called with the progress in percent while the encode runs (0..99), and with 100 once the file is
   * whole. A throw stops the encode, which then throws what was thrown, having released all it took.
   */
  onProgress?: (percent: number) => void;
  /** An ICC profile, EXIF (from its TIFF header on) and XMP to carry in the file. */
  icc?: Bytes | null;
  exif?: Bytes | null;
  xmp?: Bytes | null;
  /** Mark the image as grey. */
  grey?: boolean;
  /** Pad to the block grid instead of cropping, and keep the true size; as --keep-size. */
  keepSize?: boolean;
}

/** What the header says, read without decoding. */
export interface ImageInfo {
  /** The header and stream table are ones the decoder accepts. */
  valid: boolean;
  /** Why not, when they are not. */
  problem: string;
  width: number;
  height: number;
  windowX: number;
  windowY: number;
  windowPortrait: boolean;
  quantShift: number;
  coefShift: number;
  chromaFactorX: number;
  chromaFactorY: number;
}

export interface StreamInfo {
  name: string;
  /** Of the stream's length word, from the start of the file. */
  offset: number;
  /** Bytes of data. */
  length: number;
}

export interface PlaneBlocks {
  name: 'Y' | 'Cb' | 'Cr';
  blocksX: number;
  blocksY: number;
  smooth: number;
  /** Entry n - 1: blocks of n terms. */
  coded: number[];
  raw: number;
}

/** The header, the streams and the blocks of a file, checked as a decode checks them. */
export interface FileInfo {
  fileSize: number;
  width: number;
  height: number;
  windowX: number;
  windowY: number;
  windowWidth: number;
  windowHeight: number;
  windowPortrait: boolean;
  quantShift: number;
  coefShift: number;
  chromaFactorX: number;
  chromaFactorY: number;
  streams: StreamInfo[];
  planes: PlaneBlocks[];
}

export interface Tolm {
  /** The library's version, "major.minor.patch". */
  readonly version: string;
  /** Decodes a TLM file into RGBA pixels, the file's alpha in A (255 for a file without alpha). */
  decode(file: Bytes, options?: DecodeOptions): DecodedImage;
  /** Decodes a TLM file into a whole 24-bit BMP file, top row first: bytes any browser shows. */
  decodeToBmp(file: Bytes, options?: LimitOptions): Uint8Array;
  /** Decodes a TLM file into an ImageBitmap (pages and workers; 'unsupported' in Node). */
  decodeToImageBitmap(file: Bytes, options?: DecodeOptions): Promise<ImageBitmap>;
  /**
   * Encodes RGBA pixels into a TLM file, the alpha losslessly unless it is 255 everywhere (the colour
   * under fully transparent pixels becomes a smooth fill of the visible colours around). With none of quality, level and threshold,
   * the program's default (level 2). The image is cropped to the block grid and must be at least
   * 16 x 16 pixels after cropping.
   */
  encode(image: RgbaImage, options?: EncodeOptions): Uint8Array;
  /** Reads the header only. */
  probe(file: Bytes, options?: CallOptions): ImageInfo;
  /** Reads the extension block, without decoding the image. */
  metadata(file: Bytes, options?: CallOptions): FileMetadata;
  /** Describes the streams and blocks without decoding pixels. */
  inspect(file: Bytes, options?: LimitOptions): FileInfo;
  /** Bytes the module's allocator holds now: for leak checks. */
  heapInUse(): number;
}

/**
 * The same calls run in a pool of workers (Web Workers, or worker threads in Node), each answering with a
 * promise; inputs are copied, results transferred. One queue, served by the first free worker.
 */
export interface TolmPool {
  readonly version: string;
  /** How many workers the pool holds. */
  readonly workers: number;
  decode(file: Bytes, options?: DecodeOptions): Promise<DecodedImage>;
  decodeToBmp(file: Bytes, options?: LimitOptions): Promise<Uint8Array>;
  decodeToImageBitmap(file: Bytes, options?: DecodeOptions): Promise<ImageBitmap>;
  encode(image: RgbaImage, options?: EncodeOptions): Promise<Uint8Array>;
  probe(file: Bytes, options?: CallOptions): Promise<ImageInfo>;
  inspect(file: Bytes, options?: LimitOptions): Promise<FileInfo>;
  /** The bytes the workers' allocators hold, summed. */
  heapInUse(): Promise<number>;
  /** Ends every worker; calls waiting or running reject with 'cancelled'. */
  close(): Promise<void>;
}

export interface CreateOptions {
  /** The bytes of tolm.wasm, when the caller has them. */
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** tolm.wasm compiled, when the caller has it. */
  wasmModule?: WebAssembly.Module;
  /** Where tolm.wasm is, resolved against tolm.mjs; by default beside it. */
  wasmUrl?: string | URL;
  /** 'plain': the plain reference kernels instead of the fastest; 'lanes': their portable twins; for comparisons. */
  kernels?: 'plain' | 'lanes';
}

export interface PoolOptions extends CreateOptions {
  /** Workers in the pool, 1 to 64. */
  workers: number;
}

/** Loads the WebAssembly module; each call gives an instance of its own, or a pool of them. */
export function createTolm(options: PoolOptions): Promise<TolmPool>;
export function createTolm(options?: CreateOptions): Promise<Tolm>;
