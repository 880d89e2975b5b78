export * from '@noble/hashes/sha3';
