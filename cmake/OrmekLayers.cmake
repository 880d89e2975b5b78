# The layers of ARCHITECTURE.md, bottom (0) to top (8). A component may link only
# components of its own layer or below; ormek_check_layers() fails the configure step
# when one links upwards, or when a component has no layer here. A new component adds
# its line in the same commit that adds its directory.
set(ORMEK_LAYER_0 vesk-core vesk-blake3 vesk-wipe-alloc vesk-codec vesk-platform vesk-wasm-crypto)
set(ORMEK_LAYER_1 vesk-sqisign ormek-wallet-phrase vesk-swarm-secret vesk-memo vesk-topology
  vesk-vdf vesk-stark vesk-isogeny vesk-isogeny-sign vesk-grandpa vesk-moe ormek-veil)
set(ORMEK_LAYER_2 ormek-header ormek-tx ormek-events ormek-record)
set(ORMEK_LAYER_3 ormek-shield ormek-shield-legacy ormek-shield-wasm ormek-state ormek-dex ormek-oracle ormek-usds
  ormek-vm ormek-bank ormek-apply)
set(ORMEK_LAYER_4 vesk-db ormek-chain-log ormek-deruvarav ormek-emission
  ormek-braidpool ormek-narwhal-mempool ormek-pipeline)
set(ORMEK_LAYER_5 vesk-p2p vesk-p2p-network vesk-p2p-decoders vesk-http vesk-http-client ormek-net ormek-net-wg
  ormek-handshake ormek-dns-anchor ormek-dandelion ormek-relays)
set(ORMEK_LAYER_6 ormek-finality ormek-grandpa ormek-tip-proof)
set(ORMEK_LAYER_7 ormek-api ormek-court ormek-charter vesk-search vesk-dezuro vesk-kgauge
  vesk-miner ormek-updater)
set(ORMEK_LAYER_8 ormek-node ormek-node-producers ormek-devnet ormek-block-store ormek-sync ormek-top-sync
  vesk-turbo-sync ormek-top-base ormek-top-term ormek-top ormek-oauth
  ormek-top-host ormek-top-wallet ormek-top-assistant ormek-top-serve ormek-top-views)

# The dashboard's components, bottom to top, inside layer 8: one may link only those
# before it, so the views and the web surface reach the wallet, the host and the
# assistant through what those declare, and nothing below reaches back up.
set(ORMEK_TOP_ORDER ormek-top-base ormek-top-term ormek-top-sync ormek-top-host ormek-top-wallet
  ormek-top-assistant ormek-top-serve ormek-top-views ormek-top)

function(ormek_layer_of target out)
  foreach(layer RANGE 0 8)
    if(target IN_LIST ORMEK_LAYER_${layer})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Every library declared under vesk/ and ormek/ (ORMEK_COMPONENTS, filled by
# ormek_component) is checked against the libraries it links, directly.
function(ormek_check_layers)
  get_property(components GLOBAL PROPERTY ORMEK_COMPONENTS)
  set(errors "")
  foreach(target IN LISTS components)
    ormek_layer_of(${target} own)
    if(own STREQUAL "")
      string(APPEND errors "  ${target} has no layer in cmake/OrmekLayers.cmake\n")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      ormek_layer_of("${dep}" theirs)
      if(NOT theirs STREQUAL "" AND theirs GREATER own)
        string(APPEND errors "  ${target} (layer ${own}) links ${dep} (layer ${theirs})\n")
      endif()
      list(FIND ORMEK_TOP_ORDER "${target}" own_rank)
      list(FIND ORMEK_TOP_ORDER "${dep}" their_rank)
      if(own_rank GREATER -1 AND their_rank GREATER own_rank)
        string(APPEND errors "  ${target} links ${dep}, which comes after it in ORMEK_TOP_ORDER\n")
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "layer check: a component links a higher layer or has none:\n${errors}")
  endif()
endfunction()
