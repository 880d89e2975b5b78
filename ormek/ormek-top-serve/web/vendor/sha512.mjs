export * from '@noble/hashes/sha512';
